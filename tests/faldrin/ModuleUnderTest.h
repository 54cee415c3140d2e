// The built file-manager module, loaded as the file manager loads it: dlopen, then its entry points
// with a type module of the test's own. Loaded once per test program and never unloaded, since the
// types it registers live as long as the process.
#pragma once

#include <nautilus-extension.h>

#include <vector>

namespace nimbora::faldrin::test {

class ModuleUnderTest {
  public:
    // The module, loaded and initialised on first use. Fails the calling test when it cannot be.
    static ModuleUnderTest& instance();

    ModuleUnderTest(const ModuleUnderTest&) = delete;
    ModuleUnderTest& operator=(const ModuleUnderTest&) = delete;

    void initialize();
    void shutdown();
    std::vector<GType> listTypes();

    // A new menu provider (the caller owns it) of the module's one listed type; null if none.
    NautilusMenuProvider* newMenuProvider();

  private:
    ModuleUnderTest();

    using Initialize = void (*)(GTypeModule*);
    using Shutdown = void (*)();
    using ListTypes = void (*)(const GType**, int*);

    Initialize initialize_ = nullptr;
    Shutdown shutdown_ = nullptr;
    ListTypes listTypes_ = nullptr;
    GTypeModule* typeModule_ = nullptr;  // kept in use for the life of the process
};

}  // namespace nimbora::faldrin::test
