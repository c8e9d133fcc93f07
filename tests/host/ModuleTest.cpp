// The built module as a file: what it exports, the C entry point, what
// vamp-simple-host lists, and what cmake --install puts where.

#include "HostRun.h"

#include <gtest/gtest.h>

#include <vamp/vamp.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// Tests the built shared object from the outside, as a host meets it: through its dynamic symbol
// table, by loading it directly, through a separate listing program, and after an install into a
// scratch folder. Shell commands go through run, which returns the output with the exit status, so
// a test can require success before it reads the text. The path comes from a build-time
// definition, so the module must exist in that folder before the tests start.
const std::string modulePath = std::string(DUETTO_BINARY_DIR) + "/duetto-vamp.so";

// Standard output of a shell command, and its exit status.
std::pair<std::string, int> run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return { "", -1 };
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // Read to the end before closing: pclose waits for the child and yields a wait status, not the
    // plain exit code. A child ended by a signal has no exit code and gives -1, as a failed popen
    // does.
    const int status = pclose(p);
    return { out, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
}

} // namespace

TEST(ModuleTest, ExportsOnlyTheDescriptorFunction)
{
    // --defined-only keeps nm to lines of address, type and name. An undefined symbol has no
    // address and would shift the three-field reading below.
    const auto r = run("nm -D --defined-only '" + modulePath + "'");
    ASSERT_EQ(r.second, 0);
    std::set<std::string> symbols;
    std::istringstream lines(r.first);
    std::string address, type, name;
    while (lines >> address >> type >> name) symbols.insert(name);
    EXPECT_EQ(symbols, std::set<std::string>{ "vampGetPluginDescriptor" });
}

TEST(ModuleTest, DescriptorFunction)
{
    // RTLD_NOW resolves the undefined functions at load, so a missing one fails here and not at
    // its first call.
    void *lib = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto fn = reinterpret_cast<VampGetPluginDescriptorFunction>(dlsym(lib, "vampGetPluginDescriptor"));
    ASSERT_NE(fn, nullptr);
    // A null descriptor tells a host to stop: here for host API version 0, and below for index 1,
    // one past the sole plug-in.
    EXPECT_EQ(fn(0, 0), nullptr);
    EXPECT_EQ(fn(2, 1), nullptr);
    const VampPluginDescriptor *d = fn(2, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(fn(1, 0), d);
    EXPECT_STREQ(d->identifier, "duetto");
    EXPECT_STREQ(d->name, "Duetto Performance Aligner");
    EXPECT_EQ(d->pluginVersion, 2);
    EXPECT_EQ(d->vampApiVersion, 2u);
    EXPECT_EQ(d->parameterCount, 9u);
    // d points into the module, so unloading has to come after the last use of it.
    dlclose(lib);
}

TEST(ModuleTest, SimpleHostListsThePlugin)
{
    const auto r = run(testhost::externalHostEnv() + "vamp-simple-host -l 2>&1");
    ASSERT_EQ(r.second, 0) << r.first;
    const std::string &out = r.first;
    EXPECT_NE(out.find("duetto-vamp.so:"), std::string::npos) << out;
    EXPECT_NE(out.find("Duetto Performance Aligner, \"duetto\""), std::string::npos) << out;
    const char *outputs[] = { "path", "a_b", "b_a", "a_b_divergence", "a_b_temporatio",
                              "a_features", "b_features" };
    for (int i = 0; i < 7; ++i) {
        const std::string line = "(" + std::to_string(i) + ") ";
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        // The quoted identifier must end its line. For "path", 4 characters and 2 quotes, the
        // match has to start 6 before the newline.
        EXPECT_EQ(out.find(std::string("\"") + outputs[i] + "\"", at),
                  out.find('\n', at) - std::string(outputs[i]).size() - 2) << outputs[i];
    }

    // The full listing shows the parameters.
    const auto full = run(testhost::externalHostEnv() + "vamp-simple-host -L 2>&1");
    ASSERT_EQ(full.second, 0);
    for (const char *p : { "serialise", "framenorm", "distnorm", "usespecdiff", "usechroma",
                           "gradientlimit", "zonewidth", "diagonalweight", "smooth" }) {
        EXPECT_NE(full.first.find(std::string("- Identifier:         ") + p + "\n"), std::string::npos) << p;
    }
}

TEST(ModuleTest, InstallPutsModuleCategoryAndDescriptionIntoLibVamp)
{
    const std::filesystem::path prefix = std::filesystem::path(DUETTO_BINARY_DIR) / "test-scratch" / "install";
    // Files left by an earlier run would satisfy the existence checks even if this install copied
    // nothing.
    std::filesystem::remove_all(prefix);
    const auto r = run(std::string(DUETTO_CMAKE_COMMAND) + " --install '" + DUETTO_BINARY_DIR +
                       "' --prefix '" + prefix.string() + "' 2>&1");
    ASSERT_EQ(r.second, 0) << r.first;
    for (const char *f : { "duetto-vamp.so", "duetto-vamp.cat", "duetto-vamp.n3" }) {
        EXPECT_TRUE(std::filesystem::exists(prefix / "lib" / "vamp" / f)) << f;
    }

    // A host finds the installed copy on its own.
    const auto l = run(testhost::externalHostEnv() + "VAMP_PATH='" + (prefix / "lib" / "vamp").string() +
                         "' vamp-simple-host -l 2>&1");
    EXPECT_NE(l.first.find("Duetto Performance Aligner"), std::string::npos) << l.first;
}
