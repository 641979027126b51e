// libcurl, loaded on first use.
//
// libcurl drags some thirty shared libraries (TLS, Kerberos, LDAP, ...) into
// every process that links it, and their loading and constructors cost
// several milliseconds at each start, which every admin and client command
// would pay whether or not it talks HTTP. The service links against these
// forwarding definitions instead; the real library is opened the first time
// any of them is called.
//
// The variadic option setters take exactly one argument after the option
// (a long, a curl_off_t, an object pointer or a function pointer); on LP64
// targets all of them travel in one integer register, so that argument is
// forwarded as a pointer-sized value.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// The option enums are int-sized, so va_start after them is well defined in
// practice; clang warns about enum parameters anyway.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

static_assert(sizeof(void*) == sizeof(long) && sizeof(curl_off_t) == sizeof(void*),
              "option forwarding assumes an LP64 target");

namespace {

void* library() {
  static void* handle = [] {
    void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "fatal: cannot load libcurl (%s); install the libcurl4 package\n",
                   dlerror());
      std::abort();
    }
    return h;
  }();
  return handle;
}

template <typename F>
F resolve(const char* name) {
  void* sym = dlsym(library(), name);
  if (!sym) {
    std::fprintf(stderr, "fatal: libcurl has no %s; a newer libcurl4 is needed\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

#define FORWARD(name) static const auto real = resolve<decltype(&::name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  FORWARD(curl_global_init);
  return real(flags);
}

void curl_global_cleanup(void) {
  FORWARD(curl_global_cleanup);
  real();
}

CURL* curl_easy_init(void) {
  FORWARD(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* h) {
  FORWARD(curl_easy_cleanup);
  real(h);
}

void curl_easy_reset(CURL* h) {
  FORWARD(curl_easy_reset);
  real(h);
}

CURL* curl_easy_duphandle(CURL* h) {
  FORWARD(curl_easy_duphandle);
  return real(h);
}

CURLcode curl_easy_perform(CURL* h) {
  FORWARD(curl_easy_perform);
  return real(h);
}

CURLcode curl_easy_pause(CURL* h, int bitmask) {
  FORWARD(curl_easy_pause);
  return real(h, bitmask);
}

CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  FORWARD(curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return real(h, option, arg);
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  FORWARD(curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return real(h, info, arg);
}

const char* curl_easy_strerror(CURLcode code) {
  FORWARD(curl_easy_strerror);
  return real(code);
}

char* curl_easy_escape(CURL* h, const char* s, int len) {
  FORWARD(curl_easy_escape);
  return real(h, s, len);
}

void curl_free(void* p) {
  FORWARD(curl_free);
  real(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* s) {
  FORWARD(curl_slist_append);
  return real(list, s);
}

void curl_slist_free_all(struct curl_slist* list) {
  FORWARD(curl_slist_free_all);
  real(list);
}

CURLM* curl_multi_init(void) {
  FORWARD(curl_multi_init);
  return real();
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  FORWARD(curl_multi_cleanup);
  return real(m);
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  FORWARD(curl_multi_add_handle);
  return real(m, h);
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  FORWARD(curl_multi_remove_handle);
  return real(m, h);
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  FORWARD(curl_multi_perform);
  return real(m, running);
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout,
                          int* numfds) {
  FORWARD(curl_multi_poll);
  return real(m, extra, n, timeout, numfds);
}

CURLMcode curl_multi_wait(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout,
                          int* numfds) {
  FORWARD(curl_multi_wait);
  return real(m, extra, n, timeout, numfds);
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  FORWARD(curl_multi_wakeup);
  return real(m);
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  FORWARD(curl_multi_info_read);
  return real(m, left);
}

CURLMcode curl_multi_setopt(CURLM* m, CURLMoption option, ...) {
  FORWARD(curl_multi_setopt);
  va_list ap;
  va_start(ap, option);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return real(m, option, arg);
}

const char* curl_multi_strerror(CURLMcode code) {
  FORWARD(curl_multi_strerror);
  return real(code);
}

}  // extern "C"
