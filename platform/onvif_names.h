// The ONVIF schema's namespace, written once for the code that writes or
// compares it by hand (the generated bindings have it from their tables,
// which take it from here: bindings/namespaces/namespace_rows.h). A macro,
// so that it joins other literals at compile time.
#ifndef PLATFORM_ONVIF_NAMES_H
#define PLATFORM_ONVIF_NAMES_H

#define TT_NAMESPACE "http://www.onvif.org/ver10/schema"

#endif
