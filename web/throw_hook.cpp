// The throw hook: linked with -Wl,--wrap=__cxa_throw (the svc_throw_hook
// target), the runtime's throw entry point comes here first, so every throw
// records its stack before unwinding starts. Only programs that report
// failures with their stacks link it.
#include <typeinfo>

#include "web/stack_trace.hpp"

extern "C" {
[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

[[noreturn, gnu::noinline]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
    web::RecordThrow(object, type);
    __real___cxa_throw(object, type, destroy);
}
}
