// Serializer of a rule's parameters (tt__ItemListXML): the content of a
// Parameters element carried as literal XML text.
#include <stdsoap2.h>

int soap_out_tt__ItemListXML(struct soap *soap, const char *tag, int id, char *const *text, const char *type)
{
    (void)id;
    (void)type;
    return soap_outliteral(soap, tag, text, NULL);
}

char **soap_in_tt__ItemListXML(struct soap *soap, const char *tag, char **text, const char *type)
{
    (void)type;
    return soap_inliteral(soap, tag, text);
}

void soap_default_tt__ItemListXML(struct soap *soap, char **text)
{
    (void)soap;
    *text = NULL;
}

void soap_serialize_tt__ItemListXML(struct soap *soap, char *const *text)
{
    (void)soap;
    (void)text;
}
