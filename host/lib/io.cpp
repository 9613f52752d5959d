// In-memory output and input of a gSOAP context, and request-owned memory.
#include "wsd.h"

#include <glib.h>
#include <stdsoap2.h>

#include <cstring>
#include <new>

// Redirects a gSOAP context's output into memory and feeds its input from text by swapping its
// fsend and frecv callbacks. The state lives in a plugin attached to the context on first use, so
// contexts do not share it. A capture runs from fsend_start through fsend_get_buf to fsend_end, a
// text input from frecv_start to frecv_end; the end calls put the former callbacks back.
static constexpr char IO_PLUGIN_ID[] = "wsd-io";

struct io_plugin {
    // Output capture.
    GString *out = nullptr;
    int (*saved_fsend)(struct soap *, const char *, size_t) = nullptr;
    // Input from text.
    const char *in = nullptr;
    size_t in_left = 0;
    size_t (*saved_frecv)(struct soap *, char *, size_t) = nullptr;
    bool reading = false;
};

// A copied context gets empty state instead of the source's pointers; with a shared capture, both
// deletes would free the same string.
static int io_plugin_copy(struct soap *, struct soap_plugin *dst, struct soap_plugin *)
{
    dst->data = new (std::nothrow) io_plugin();
    return dst->data ? SOAP_OK : SOAP_EOM;
}

static void io_plugin_delete(struct soap *, struct soap_plugin *p)
{
    auto *io = static_cast<io_plugin *>(p->data);
    if (io->out)
        g_string_free(io->out, TRUE);
    delete io;
}

static int io_plugin_init(struct soap *, struct soap_plugin *p, void *)
{
    p->id = IO_PLUGIN_ID;
    p->data = new (std::nothrow) io_plugin();
    p->fcopy = io_plugin_copy;
    p->fdelete = io_plugin_delete;
    return p->data ? SOAP_OK : SOAP_EOM;
}

static io_plugin *io_of(struct soap *soap)
{
    auto *io = static_cast<io_plugin *>(soap_lookup_plugin(soap, IO_PLUGIN_ID));
    if (!io && soap_register_plugin_arg(soap, io_plugin_init, NULL) == SOAP_OK)
        io = static_cast<io_plugin *>(soap_lookup_plugin(soap, IO_PLUGIN_ID));
    return io;
}

static int capture_send(struct soap *soap, const char *s, size_t n)
{
    io_plugin *io = io_of(soap);
    if (!io || !io->out)
        return SOAP_EOF;
    g_string_append_len(io->out, s, (gssize)n);
    return SOAP_OK;
}

extern "C" int fsend_start(struct soap *soap, size_t capacity)
{
    io_plugin *io = io_of(soap);
    if (!io)
        return SOAP_EOM;
    // A restart keeps the callback saved first. Saving again would store capture_send itself, and
    // fsend_end could not bring back the real one.
    if (io->out) {
        g_string_truncate(io->out, 0);
    } else {
        io->out = g_string_sized_new(capacity);
        io->saved_fsend = soap->fsend;
    }
    soap->fsend = capture_send;
    return SOAP_OK;
}

extern "C" const char *fsend_get_buf(struct soap *soap)
{
    io_plugin *io = io_of(soap);
    if (!io || !io->out)
        return NULL;
    // Output still buffered in the context belongs to the capture too.
    if ((soap->mode & SOAP_IO) != SOAP_IO_FLUSH && soap->bufidx) {
        g_string_append_len(io->out, soap->buf, (gssize)soap->bufidx);
        // Emptied so that neither a second call nor a later flush adds the same bytes again.
        soap->bufidx = 0;
    }
    // Points into the capture, so it is valid only until more output, a restart or fsend_end.
    return io->out->str;
}

extern "C" int fsend_end(struct soap *soap)
{
    io_plugin *io = io_of(soap);
    if (!io || !io->out)
        return SOAP_OK;
    g_string_free(io->out, TRUE);
    io->out = nullptr;
    soap->fsend = io->saved_fsend;
    io->saved_fsend = nullptr;
    return SOAP_OK;
}

static size_t text_recv(struct soap *soap, char *buf, size_t len)
{
    io_plugin *io = io_of(soap);
    if (!io || !io->reading)
        return 0;
    // With 10 bytes left and room for 4, successive calls return 4, 4, 2 and then 0, which gSOAP
    // takes as the end of input.
    size_t n = io->in_left < len ? io->in_left : len;
    memcpy(buf, io->in, n);
    io->in += n;
    io->in_left -= n;
    return n;
}

extern "C" int frecv_start(struct soap *soap, const char *text, size_t length)
{
    io_plugin *io = io_of(soap);
    if (!io || !text)
        return SOAP_EOM;
    if (!io->reading)
        io->saved_frecv = soap->frecv;
    // The text is not copied: the caller keeps it alive until frecv_end. A length of 0 means
    // null-terminated text.
    io->in = text;
    io->in_left = length ? length : strlen(text);
    io->reading = true;
    soap->frecv = text_recv;
    // Start reading afresh from the text.
    soap->bufidx = 0;
    soap->buflen = 0;
    soap->ahead = 0;
    soap->length = 0;
    soap->error = SOAP_OK;
    return SOAP_OK;
}

extern "C" int frecv_end(struct soap *soap)
{
    io_plugin *io = io_of(soap);
    if (!io || !io->reading)
        return SOAP_OK;
    soap->frecv = io->saved_frecv;
    io->saved_frecv = nullptr;
    io->reading = false;
    io->in = nullptr;
    io->in_left = 0;
    // Drops text still buffered, which would otherwise be read ahead of the restored source's
    // data.
    soap->bufidx = 0;
    soap->buflen = 0;
    soap->ahead = 0;
    return SOAP_OK;
}

extern "C" void *xsoap_malloc0(struct soap *soap, size_t size)
{
    // The memory belongs to the context and goes with soap_end, so the caller does not free it.
    // Size 0 still gets one zeroed byte.
    void *p = soap_malloc(soap, size ? size : 1);
    if (p)
        memset(p, 0, size ? size : 1);
    return p;
}

extern "C" char *xsoap_strdup(struct soap *soap, const char *text)
{
    return text ? soap_strdup(soap, text) : NULL;
}
