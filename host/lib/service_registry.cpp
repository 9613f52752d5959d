// Module loading (a module's start and stop, wsd_module_init and
// wsd_module_destroy) and the service registry.
#include "wsd_host.h"

#include "access_policy.h"

#include <dlfcn.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Loads modules and keeps what they register: services, further namespaces, path prefixes and GET
// resources. wsd_load_module gathers a module's callbacks first and then runs them with
// loading_serve and loading_path set, which is how a registration gets tied to the module's entry
// point. The lookups later turn a namespace or path into that entry point. Lookups in the service,
// namespace and prefix lists take no lock, so they count on no registration running meanwhile.
std::recursive_mutex registry_lock;
std::vector<wsd_service> services;
// Filled while a module is opened and initialised, emptied by wsd_load_module before it runs the
// callbacks.
std::vector<wsd_register_cb> pending_callbacks;
// Path prefixes a module serves whole, with its entry point.
std::vector<std::pair<std::string, int (*)(struct soap *)>> path_prefixes;
// Namespaces a module serves beside its service's (wsd_services_register_namespace).
std::vector<std::pair<std::string, int (*)(struct soap *)>> extra_namespaces;
// Set just while a module's callbacks run. During wsd_module_init it is still null, so prefixes
// and extra namespaces are refused there and have to be registered from a callback.
int (*loading_serve)(struct soap *) = nullptr;
std::string loading_path;

// The stops of the modules started, in the order of their loading.
std::vector<wsd_module_destroy_fn> module_stops;

// One per module started, registered with atexit after its load: the
// handlers run in reverse, so each stops the last module still running, and
// before the static destructors of that module and of the libraries it
// loaded, which were registered while it was being loaded.
void stop_last_module(void)
{
    wsd_module_destroy_fn stop;
    {
        std::lock_guard<std::recursive_mutex> guard(registry_lock);
        if (module_stops.empty())
            return;
        // The entry is taken out under the lock but called after its release, so a stop does not
        // run with registry_lock held by this function. A module without a stop has a null entry,
        // which keeps entries and atexit handlers one to one.
        stop = module_stops.back();
        module_stops.pop_back();
    }
    if (stop)
        stop();
}

// Carries the result from wsd_serialize_capabilities back to wsd_service_capabilities_xml across
// the module's callback, which has no parameter for it. Being per thread, it requires the callback
// to serialize on the thread it was called on.
thread_local std::string *capabilities_target = nullptr;
// Keyed by path without leading slashes; registration and lookup both strip them.
std::map<std::string, wsd_get_resource> get_resources;

} // namespace

extern "C" int wsd_services_register_init(wsd_register_cb callback)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    if (!callback)
        return -1;
    pending_callbacks.push_back(callback);
    return 0;
}

extern "C" int wsd_services_register_service(const char *ns, const char *path1, const char *path2,
                                             wsd_capabilities_cb capabilities, int major, int minor,
                                             const char *conf_file)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    if (!ns || !*ns) {
        g_warning("service registration without a namespace refused");
        return -1;
    }
    wsd_service s;
    s.ns = ns;
    s.path1 = path1 ? path1 : "";
    s.path2 = path2 ? path2 : "";
    s.capabilities = capabilities;
    s.major = major;
    s.minor = minor;
    s.conf_file = conf_file ? conf_file : "";
    // Both values are empty when the registration does not come from a callback run by
    // wsd_load_module; such a service is listed but has no entry point.
    s.module_path = loading_path;
    s.serve = loading_serve;
    g_message("registered service %s at paths \"%s\" and \"%s\", version %d.%d, configuration file \"%s\"%s%s",
              s.ns.c_str(), s.path1.c_str(), s.path2.c_str(), major, minor, s.conf_file.c_str(),
              s.module_path.empty() ? "" : ", module ", s.module_path.c_str());
    // A namespace has one entry: registering it again overwrites the earlier one in place, entry
    // point included, and counts as success.
    for (auto &existing : services) {
        if (existing.ns == s.ns) {
            existing = s;
            return 0;
        }
    }
    services.push_back(s);
    return 0;
}

extern "C" int wsd_services_register_path_prefix(const char *prefix)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    while (prefix && *prefix == '/')
        prefix++;
    if (!prefix || !*prefix || !loading_serve) {
        g_warning("path prefix registration refused (empty, or not from a module being loaded)");
        return -1;
    }
    path_prefixes.emplace_back(prefix, loading_serve);
    g_message("module %s serves the paths below \"%s\"", loading_path.c_str(), prefix);
    return 0;
}

extern "C" int wsd_services_register_namespace(const char *ns)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    if (!ns || !*ns || !loading_serve) {
        g_warning("namespace registration refused (empty, or not from a module being loaded)");
        return -1;
    }
    // This sees just the services registered so far. Should a service take the namespace later,
    // wsd_serve_for_namespace still prefers the service.
    for (const auto &s : services)
        if (s.ns == ns) {
            g_warning("namespace %s is a service's already", ns);
            return -1;
        }
    extra_namespaces.emplace_back(ns, loading_serve);
    return 0;
}

int (*wsd_serve_for_namespace(const char *ns))(struct soap *)
{
    if (!ns)
        return nullptr;
    for (const auto &s : services)
        if (s.ns == ns)
            return s.serve;
    for (const auto &n : extra_namespaces)
        if (n.first == ns)
            return n.second;
    return nullptr;
}

int (*wsd_serve_for_path(const char *path))(struct soap *)
{
    while (path && *path == '/')
        path++;
    if (!path)
        return nullptr;
    // Something must follow the prefix: with "snap/" registered, "/snap/a" matches but "/snap/"
    // does not. The comparison is by characters, not path segments, and the first registered match
    // wins.
    for (const auto &p : path_prefixes)
        if (g_str_has_prefix(path, p.first.c_str()) && path[p.first.size()])
            return p.second;
    return nullptr;
}

bool wsd_load_module(const char *path, std::string *error)
{
    // The lock is recursive because the module's callbacks call the registration functions, which
    // take it again on this thread.
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    // Cleared before dlopen, not after, since a module's static constructors may already hand over
    // callbacks while it is being opened.
    pending_callbacks.clear();
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call; RTLD_LOCAL keeps
    // the module's symbols from serving to resolve those of modules loaded later.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *error = std::string("cannot load module ") + path + ": " + dlerror();
        return false;
    }
    // The access classes of the module's operations come from its policy
    // file. Without a readable one, no operation of the module is allowed.
    std::string policy_error;
    if (!wsd_access_policy_load(wsd_access_policy_path(path), &policy_error))
        g_warning("module %s: %s; its operations are refused", path, policy_error.c_str());
    auto serve = reinterpret_cast<int (*)(struct soap *)>(dlsym(handle, "wsd_module_serve"));
    if (!serve)
        g_warning("module %s has no request entry point; its services cannot be reached", path);
    if (auto init = reinterpret_cast<wsd_module_init_fn>(dlsym(handle, WSD_MODULE_INIT))) {
        char *reason = nullptr;
        int result = init(&reason);
        if (result != 0) {
            *error = std::string("module ") + path + " cannot start (" + std::to_string(result) +
                     "): " + (reason ? reason : "it gives no reason");
            // The reason is released with g_free, so a module has to allocate it with GLib. A
            // module that fails here gets no entry in module_stops, so its wsd_module_destroy is
            // not called.
            g_free(reason);
            pending_callbacks.clear();
            return false;
        }
        g_free(reason);
    }
    module_stops.push_back(reinterpret_cast<wsd_module_destroy_fn>(dlsym(handle, WSD_MODULE_DESTROY)));
    atexit(stop_last_module);
    std::vector<wsd_register_cb> callbacks;
    // Moved to a local list so that a callback which itself calls wsd_services_register_init does
    // not change the vector being walked.
    callbacks.swap(pending_callbacks);
    if (callbacks.empty())
        g_warning("module %s handed over no registration callback", path);
    loading_serve = serve;
    loading_path = path;
    for (wsd_register_cb cb : callbacks) {
        int result = cb();
        // A failing callback is logged and the rest still run; the module counts as loaded.
        if (result != 0)
            g_warning("module %s: registration callback returned %d", path, result);
    }
    loading_serve = nullptr;
    loading_path.clear();
    return true;
}

const std::vector<wsd_service> &wsd_services(void)
{
    return services;
}

// The pointer leads into the services vector, so a later registration may move or overwrite what
// it points to.
const wsd_service *wsd_service_for_namespace(const char *ns)
{
    if (!ns)
        return nullptr;
    for (const auto &s : services)
        if (s.ns == ns)
            return &s;
    return nullptr;
}

bool wsd_path_registered(const char *path)
{
    while (*path == '/')
        path++;
    if (!*path)
        return false; // "/" belongs to no service (a service without a second path leaves it empty)
    for (const auto &s : services)
        if (s.path1 == path || s.path2 == path)
            return true;
    return wsd_serve_for_path(path) != nullptr;
}

// Returns an empty string when the service has no capabilities callback or the callback fails.
std::string wsd_service_capabilities_xml(const wsd_service &service)
{
    std::string text;
    if (!service.capabilities)
        return text;
    capabilities_target = &text;
    int result = service.capabilities();
    capabilities_target = nullptr;
    // The target may have been filled before the callback reported its failure.
    if (result != 0)
        text.clear();
    return text;
}

// Writes the record as one XML element with a context of its own, leaving the context of the
// request being served alone. The text goes to capabilities_target; without a target it is dropped
// and the result still tells whether serializing worked.
extern "C" int wsd_serialize_capabilities(const char *prefix, const char *ns, const void *record,
                                          const char *element, wsd_serialize_fn serialize, wsd_put_fn put)
{
    if (!prefix || !ns || !record || !element || !serialize || !put)
        return SOAP_ERR;
    // The context keeps a pointer to this local table, so it must be freed before the function
    // returns.
    const struct Namespace table[] = {{prefix, ns, NULL, NULL}, {NULL, NULL, NULL, NULL}};
    struct soap *ctx = soap_new1(SOAP_XML_TREE);
    if (!ctx)
        return SOAP_EOM;
    soap_set_namespaces(ctx, table);
    fsend_start(ctx, 1024);
    int result = soap_begin_send(ctx);
    if (result == SOAP_OK) {
        serialize(ctx, record);
        result = put(ctx, record, element, NULL);
    }
    if (result == SOAP_OK)
        result = soap_end_send(ctx);
    if (result == SOAP_OK) {
        const char *text = fsend_get_buf(ctx);
        const char *start = text ? strstr(text, "<") : NULL;
        // Drop an XML declaration: the element is embedded in other documents.
        if (start && strncmp(start, "<?xml", 5) == 0) {
            const char *end = strstr(start, "?>");
            // Moves on to the first angle bracket after the declaration's end, which also skips a
            // line break between the two. If none follows, start is null and the call fails with
            // SOAP_ERR.
            start = end ? strstr(end, "<") : NULL;
        }
        if (!start)
            result = SOAP_ERR;
        else if (capabilities_target)
            *capabilities_target = start;
    }
    // Reached after success and failure alike. The text has been copied into the target by now,
    // and soap_free comes last because the calls before it still use the context.
    fsend_end(ctx);
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
    return result;
}

extern "C" int wsd_http_register_get(const char *path, const char *content_type, const void *data, size_t length,
                                     const char *access_name)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    // Null data is accepted with length 0, as an empty body. An access name is required, so a
    // resource cannot be registered without one.
    if (!path || !content_type || (!data && length) || !access_name || !*access_name)
        return -1;
    while (*path == '/')
        path++;
    // The bytes are copied, so the caller may release data afterwards. A second registration of
    // the same path replaces the first, whichever of the two functions made it.
    get_resources[path] = wsd_get_resource{content_type, std::string(static_cast<const char *>(data), length),
                                           nullptr, nullptr, access_name};
    return 0;
}

extern "C" int wsd_http_register_get_made(const char *path, const char *content_type, wsd_http_make_fn make,
                                          void *user_data, const char *access_name)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    if (!path || !content_type || !make || !access_name || !*access_name)
        return -1;
    while (*path == '/')
        path++;
    // The body stays empty and make is kept instead; user_data is stored as a bare pointer, so it
    // has to stay valid as long as the resource is registered.
    get_resources[path] = wsd_get_resource{content_type, std::string(), make, user_data, access_name};
    return 0;
}

const wsd_get_resource *wsd_http_get_resource(const char *path)
{
    std::lock_guard<std::recursive_mutex> guard(registry_lock);
    while (*path == '/')
        path++;
    auto it = get_resources.find(path);
    // Map entries do not move when others are added, so the pointer outlives the lock, though
    // registering the same path again overwrites what it points to.
    return it == get_resources.end() ? nullptr : &it->second;
}
