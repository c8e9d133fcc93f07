/*
 * Runs a command-line tool as a child process and gathers its output and the way it ended. The
 * RunningTool constructor launches the child with stdout going to a temporary file and stderr
 * going to another, or to a pseudo-terminal that a background thread drains into shared text.
 * finish() joins that thread, reaps the child, reads the files and deletes them; it may run only
 * once per object, as the thread and the child can be collected only once. The helpers at the end
 * build on this to run a tool in one call, check its result and parse its CSV.
 */
#include "ToolRun.h"

#include "WavFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only, for the tests that load the plug-in in
// process: the plug-in SDK's adapter takes its descriptor lock and its
// adapter-map lock in opposite orders when it creates and when it deletes a
// plug-in, which the lock-order detector reports though these tests never
// do both at once. Weak, so that a suite-wide definition takes precedence.
extern "C" __attribute__((weak)) const char *
__tsan_default_suppressions()
{
    return "deadlock:_VampPlugin::Vamp::PluginAdapterBase::Impl::getDescriptor\n";
}
#endif

namespace tooltest {

namespace {

// Ends a tool that hangs; far beyond any healthy run of these tests.
const int hangLimitSec = 120;

// Leaves an empty file behind under a unique name. The spawn actions open it without O_CREAT, so
// it must already exist when the child starts.
std::string tempPath(const char *what)
{
    char pattern[] = "/tmp/duetto-tooltest-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) throw std::runtime_error(std::string("mkstemp for ") + what);
    close(fd);
    return pattern;
}

std::vector<std::string> environmentFor(const RunSpec &spec)
{
    // Inherited variables that setEnv names are dropped too, so that no name appears twice: with
    // A=1 inherited and A set to 2, only A=2 is passed on. A name in both setEnv and unsetEnv ends
    // up set.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = spec.setEnv.count(name) > 0;
        for (const std::string &u : spec.unsetEnv) drop = drop || u == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto &kv : spec.setEnv) env.push_back(kv.first + "=" + kv.second);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    // The result points into the strings themselves, so the vector passed in must stay alive and
    // unchanged while the pointers are in use. The closing null is how the child finds the end of
    // argv and envp.
    std::vector<char *> p;
    for (std::string &s : strings) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Reads the pseudo-terminal until the child has closed it, so that the
// child never blocks on a full terminal buffer.
void drainTerminal(int master, pid_t child, bool &timedOut, std::mutex &mutex, std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hangLimitSec);
    char buffer[4096];
    while (true) {
        pollfd p { master, POLLIN, 0 };
        // The short wait lets the deadline be looked at about ten times a second while the tool is
        // silent.
        const int ready = poll(&p, 1, 100);
        if (ready > 0) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> guard(mutex);
                text.append(buffer, size_t(n));
                continue;
            }
            break;   // EIO once the child's side is closed
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            timedOut = true;
            break;
        }
    }
}

}

std::string
alignBinary()
{
    return DUETTO_ALIGN_BINARY;
}

RunningTool::RunningTool(const RunSpec &spec) :
    m_onTerminal(spec.stderrOnTerminal)
{
    m_outPath = tempPath("stdout");
    m_errPath = tempPath("stderr");

    int slave = -1;
    if (m_onTerminal && openpty(&m_master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added here.
    posix_spawn_file_actions_addopen(&actions, 0, spec.stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_outPath.c_str(), O_WRONLY | O_TRUNC, 0);
    if (m_onTerminal) {
        // The slave is copied onto descriptor 2 before the originals are closed, so stderr keeps
        // the terminal open while the spare descriptors do not leak into the tool.
        posix_spawn_file_actions_adddup2(&actions, slave, 2);
        posix_spawn_file_actions_addclose(&actions, m_master);
        posix_spawn_file_actions_addclose(&actions, slave);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, m_errPath.c_str(), O_WRONLY | O_TRUNC, 0);
    }
    if (!spec.workingDir.empty()) {
        // Added after the opens, so a relative stdinPath is still resolved against the test's own
        // folder.
        posix_spawn_file_actions_addchdir_np(&actions, spec.workingDir.c_str());
    }

    std::vector<std::string> argStrings;
    argStrings.push_back(spec.binary.empty() ? alignBinary() : spec.binary);
    argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> envStrings = environmentFor(spec);
    std::vector<char *> argv = pointers(argStrings);
    std::vector<char *> envp = pointers(envStrings);

    // posix_spawn returns the error number instead of setting errno, and does not search PATH.
    const int spawnError = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawnError != 0) throw std::runtime_error("cannot run " + argStrings[0] + ": " + strerror(spawnError));

    if (m_onTerminal) {
        // While the parent held its own copy of the slave, the master would never report the
        // terminal as closed, and the drain would run to its time limit.
        close(slave);
        m_drain = std::thread([this]() {
            drainTerminal(m_master, m_pid, m_drainTimedOut, m_terminalMutex, m_terminalText);
        });
    }
}

RunningTool::~RunningTool()
{
    // Killing alone would leave a zombie, a running thread and two files; finish() clears up all
    // of them.
    if (!m_finished) {
        kill(m_pid, SIGKILL);
        finish();
    }
}

void
RunningTool::sendSignal(int signalNumber)
{
    kill(m_pid, signalNumber);
}

bool
RunningTool::waitForTerminalText(const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hangLimitSec);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(m_terminalMutex);
            if (m_terminalText.find(text) != std::string::npos) return true;
        }
        siginfo_t info {};
        // WNOWAIT only peeks at the child and leaves it to be reaped by finish(). With WNOHANG,
        // si_pid stays 0 as long as the child is running.
        if (waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
            return false;
        }
        usleep(2000);
    }
    return false;
}

ToolResult
RunningTool::finish()
{
    ToolResult result;
    // Set before anything can throw, so that the destructor does not call finish() a second time.
    m_finished = true;
    if (m_onTerminal) {
        // Joining first means the text can be read without the lock. It also keeps the child
        // unreaped while the drain may still kill it, so the pid cannot have passed to another
        // process.
        m_drain.join();
        close(m_master);
        result.err = m_terminalText;
        result.timedOut = m_drainTimedOut;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(hangLimitSec);
    int status = 0;
    while (true) {
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) break;
        if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > deadline) {
            // The loop goes on after the kill, since the child still has to be reaped.
            kill(m_pid, SIGKILL);
            result.timedOut = true;
        }
        usleep(2000);
    }
    // Just one of these applies, and the other field keeps its default: a tool killed for hanging
    // has exitStatus -1 and signal SIGKILL.
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);

    result.out = readFile(m_outPath);
    if (!m_onTerminal) result.err = readFile(m_errPath);
    unlink(m_outPath.c_str());
    unlink(m_errPath.c_str());
    return result;
}

ToolResult
runTool(const RunSpec &spec)
{
    return RunningTool(spec).finish();
}

ToolResult
runTool(const std::vector<std::string> &args)
{
    RunSpec spec;
    spec.args = args;
    return runTool(spec);
}

std::string
succeed(const std::vector<std::string> &args)
{
    const ToolResult r = runTool(args);
    // These expectations record a failure without stopping, so the output is returned even then.
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

std::vector<std::string>
lines(const std::string &text)
{
    // A final line break adds no empty line: "a\n" and "a" both give one line, "a\n\n" gives two.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<CsvRow>
parseCsv(const std::string &text, const std::string &expectedHeader)
{
    const std::vector<std::string> all = lines(text);
    if (all.empty() || all[0] != expectedHeader) {
        throw std::runtime_error("CSV header is not " + expectedHeader + ": " +
                                 (all.empty() ? std::string("(empty)") : all[0]));
    }
    std::vector<CsvRow> rows;
    for (size_t i = 1; i < all.size(); ++i) {
        CsvRow row;
        char tail = 0;
        // The extra %c catches trailing text. "1.5,2" converts two items and passes, "1.5,2,3"
        // converts three and "1.5" one, so both are refused.
        if (std::sscanf(all[i].c_str(), "%lf,%lf%c", &row.first, &row.second, &tail) != 2) {
            throw std::runtime_error("bad CSV row: " + all[i]);
        }
        rows.push_back(row);
    }
    return rows;
}

std::string
testScratchDir()
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("tools-") + info->test_suite_name() + "." + info->name();
    // Parameterised tests have slashes in their names, which would otherwise turn the one folder
    // into nested ones.
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    return testaudio::scratchDir(name);
}

std::string
readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, just as an empty file does.
    text << in.rdbuf();
    return text.str();
}

void
writeTextFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}
