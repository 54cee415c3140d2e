#include "tests/faldrin/ModuleUnderTest.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace nimbora::faldrin::test {
namespace {

// A type module that loads nothing itself: the test calls the module's entry points directly.
gboolean load(GTypeModule*) {
    return TRUE;
}
void unload(GTypeModule*) {}

void initTypeModuleClass(gpointer klass, gpointer /*data*/) {
    G_TYPE_MODULE_CLASS(klass)->load = load;
    G_TYPE_MODULE_CLASS(klass)->unload = unload;
}

GType testTypeModuleType() {
    static const GType type =
        g_type_register_static_simple(G_TYPE_TYPE_MODULE, "NimboraTestTypeModule", sizeof(GTypeModuleClass),
                                      initTypeModuleClass, sizeof(GTypeModule), nullptr, GTypeFlags(0));
    return type;
}

// GLib's warnings and failed checks (a misused type module, a bad argument to a menu call) fail
// the running test instead of passing by on the error stream.
void failOnGLibComplaint(const char* domain, GLogLevelFlags level, const char* message, gpointer) {
    if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) != 0)
        ADD_FAILURE() << (domain != nullptr ? domain : "GLib") << ": " << message;
}

template <typename Function>
Function entryPoint(void* library, const char* name) {
    void* const symbol = library != nullptr ? dlsym(library, name) : nullptr;
    EXPECT_NE(symbol, nullptr) << name << " is not exported";
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

ModuleUnderTest& ModuleUnderTest::instance() {
    static ModuleUnderTest module;
    return module;
}

ModuleUnderTest::ModuleUnderTest() {
    g_log_set_default_handler(failOnGLibComplaint, nullptr);
    void* const library = dlopen(NIMBORA_FALDRIN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    initialize_ = entryPoint<Initialize>(library, "nautilus_module_initialize");
    shutdown_ = entryPoint<Shutdown>(library, "nautilus_module_shutdown");
    listTypes_ = entryPoint<ListTypes>(library, "nautilus_module_list_types");
    typeModule_ = G_TYPE_MODULE(g_object_new(testTypeModuleType(), nullptr));
    g_type_module_set_name(typeModule_, "nimbora-faldrin");
    initialize();
    // As the file manager does, the module stays in use: its types keep their classes.
    g_type_module_use(typeModule_);
}

void ModuleUnderTest::initialize() {
    if (initialize_ != nullptr) initialize_(typeModule_);
}

void ModuleUnderTest::shutdown() {
    if (shutdown_ != nullptr) shutdown_();
}

std::vector<GType> ModuleUnderTest::listTypes() {
    if (listTypes_ == nullptr) return {};
    const GType* types = nullptr;
    int count = -1;
    listTypes_(&types, &count);
    EXPECT_GE(count, 0);
    if (count <= 0 || types == nullptr) return {};
    return std::vector<GType>(types, types + count);
}

NautilusMenuProvider* ModuleUnderTest::newMenuProvider() {
    const std::vector<GType> types = listTypes();
    if (types.size() != 1 || !g_type_is_a(types[0], NAUTILUS_TYPE_MENU_PROVIDER)) return nullptr;
    return NAUTILUS_MENU_PROVIDER(g_object_new(types[0], nullptr));
}

}  // namespace nimbora::faldrin::test
