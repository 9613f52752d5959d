// gSOAP interface header of the host daemon: the SOAP header (WS-Security
// UsernameToken) and the SOAP fault, shared by every service in the process.
// The device-service subset the host serves lives here too.


//gsoap wsse schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd
//gsoap wsse schema elementForm: qualified
//gsoap wsse schema attributeForm: unqualified

//gsoap wsu schema namespace: http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd
//gsoap wsu schema elementForm: qualified
//gsoap wsu schema attributeForm: qualified

//gsoap ter schema namespace: http://www.onvif.org/ver10/error

#import "dom.h"

/// wsse:Password with its Type attribute (PasswordText or PasswordDigest).
struct _wsse__Password
{   char *__item;
    @char *Type;
};

/// wsse:Nonce, Base64 text with its EncodingType.
struct _wsse__Nonce
{   char *__item;
    @char *EncodingType;
};

/// wsse:UsernameToken
struct _wsse__UsernameToken
{   char *Username;
    struct _wsse__Password *Password;
    struct _wsse__Nonce *Nonce;
    char *wsu__Created;
    @char *wsu__Id;
};

/// wsse:Security
struct _wsse__Security
{   struct _wsse__UsernameToken *UsernameToken;
};

struct SOAP_ENV__Header
{   mustUnderstand struct _wsse__Security *wsse__Security;
};
