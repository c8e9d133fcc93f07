#ifndef DUETTO_TEST_TOOLRUN_H
#define DUETTO_TEST_TOOLRUN_H

#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// Runs the built duetto-align binary as a user would and captures what it
// printed. The binary's path comes from the build (DUETTO_ALIGN_BINARY).
namespace tooltest {

struct ToolResult {
    int exitStatus = -1;      // the exit status, or -1 if it did not exit normally
    int signal = 0;           // the signal that ended it, if one did
    bool timedOut = false;    // killed by the guard against hangs
    std::string out;          // what it wrote to stdout
    std::string err;          // what it wrote to stderr
};

struct RunSpec {
    std::vector<std::string> args;
    std::string binary;                           // empty: the built duetto-align
    std::string stdinPath = "/dev/null";
    std::map<std::string, std::string> setEnv;    // variables to set
    std::vector<std::string> unsetEnv;            // variables to remove
    std::string workingDir;                       // empty: the test's own
    bool stderrOnTerminal = false;                // give the tool a pseudo-terminal as stderr
};

// The tool started in the background, for tests that act on it while it
// runs (signals). Killed by the destructor if not finished.
class RunningTool {
public:
    explicit RunningTool(const RunSpec &spec);
    ~RunningTool();
    RunningTool(const RunningTool &) = delete;
    RunningTool &operator=(const RunningTool &) = delete;

    pid_t pid() const { return m_pid; }
    void sendSignal(int signalNumber);

    // With stderr on a terminal: waits until the tool has written text
    // there; false if it ended first.
    bool waitForTerminalText(const std::string &text);

    // Waits for the tool to end and returns what it did.
    ToolResult finish();

private:
    bool m_onTerminal;
    std::string m_outPath;
    std::string m_errPath;
    int m_master = -1;
    pid_t m_pid = 0;
    std::thread m_drain;
    std::mutex m_terminalMutex;
    std::string m_terminalText;   // guarded by m_terminalMutex
    bool m_drainTimedOut = false;
    bool m_finished = false;
};

ToolResult runTool(const RunSpec &spec);
ToolResult runTool(const std::vector<std::string> &args);

// Runs the built duetto-align, which must succeed without a word on stderr
// (a test failure otherwise), and returns what it wrote to stdout.
std::string succeed(const std::vector<std::string> &args);

std::string alignBinary();

// The lines of text, without their line breaks.
std::vector<std::string> lines(const std::string &text);

// The CSV the tool prints, as rows of two numbers (the header checked and dropped).
struct CsvRow {
    double first;
    double second;
};
std::vector<CsvRow> parseCsv(const std::string &text, const std::string &expectedHeader);

// A fresh, empty folder for the running test alone. CTest runs the tests of
// one program in parallel processes, so no two tests may share a folder.
std::string testScratchDir();

std::string readFile(const std::string &path);
void writeTextFile(const std::string &path, const std::string &text);

}

#endif
