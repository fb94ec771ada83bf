// Background jobs for real: convert_images in a process with background jobs on (as in the MCP
// server) starts this test program again as the job process, which runs the job on its own.

#include "JobTestSupport.hpp"

#include "Platform/FileLock.hpp"
#include "VeltCore/SavingsStats.hpp"
#include "VeltCore/VeltJobs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace velt;
using jobtests::arguments;
using jobtests::BackgroundJobs;
using jobtests::run;
using jobtests::StatsFolder;
using jobtests::waitUntil;
using sorv::JSONValue;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The job process started for `id`: the child of ours whose arguments end in "__job" and id.
std::optional<pid_t> jobProcess(const std::string& id) {
    const std::string tail = std::string("__job") + '\0' + id + '\0';
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string commandLine = slurp(entry.path() / "cmdline");
        if (commandLine.size() > tail.size() &&
            commandLine.compare(commandLine.size() - tail.size(), tail.size(), tail) == 0) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

char processState(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Pauses the job process; one that has already ended counts as paused.
void stop(pid_t pid) {
    ::kill(pid, SIGSTOP);
    waitUntil([&] {
        const char state = processState(pid);
        return state == 'T' || state == 'Z' || state == '?';
    });
}

// A paused job must not be holding the short lock of the job records, or cancel_job would
// wait for it forever.
bool recordsUnlocked(const fs::path& jobs) {
    const int fd = ::open((jobs / ".records.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Whatever happens in the test, a paused job process is let go again.
struct ContinueAtExit {
    std::optional<pid_t>& pid;
    ~ContinueAtExit() {
        if (pid) {
            ::kill(*pid, SIGCONT);
        }
    }
};

JSONValue status(const std::string& id) {
    return *run("job_status", arguments(R"({"job_id":")" + id + "\"}")).data;
}

std::string state(const std::string& id) {
    return *status(id)["state"]->stringValue();
}

int64_t number(const JSONValue& value, const std::string& key) {
    return *value[key]->intValue();
}

std::string startJob(const fs::path& folder, int images) {
    auto reply = run("convert_images", arguments(R"({"paths":[")" + folder.string() + "\"]}"));
    EXPECT_EQ(number(*reply.data, "images"), images);
    EXPECT_EQ(*(*reply.data)["state"], JSONValue("queued"));
    const std::string id = *(*reply.data)["job_id"]->stringValue();
    EXPECT_EQ(reply.text, "Started background job " + id + " for " + std::to_string(images) +
                              " images. It keeps running even if this conversation ends. Call "
                              "job_status with job_id \"" +
                              id +
                              "\" in about a minute; cancel_job stops it (finished images "
                              "are kept).");
    return id;
}

bool finished(const std::string& id) {
    const std::string current = state(id);
    return current == "done" || current == "failed" || current == "cancelled";
}

size_t outputs(const fs::path& folder) {
    std::error_code error;
    auto it = fs::directory_iterator(folder / "Converted", error);
    return error ? 0 : static_cast<size_t>(std::distance(it, fs::directory_iterator()));
}

} // namespace

TEST(BackgroundJobs, LargeBatchRunsInItsOwnProcessToDone) {
    StatsFolder folder;
    BackgroundJobs enabled;
    fixtures::TempFolder images;
    jobtests::tinyImages(images.path(), 151);
    const std::string id = startJob(images.path(), 151);
    EXPECT_EQ(run("job_status", arguments(R"({"job_id":"latest"})")).data, status(id));
    ASSERT_TRUE(waitUntil([&] { return finished(id); }));
    const JSONValue done = status(id);
    EXPECT_EQ(*done["state"], JSONValue("done"));
    EXPECT_EQ(number(done, "done"), 151);
    EXPECT_EQ(number(done, "converted"), 151);
    EXPECT_EQ(outputs(images.path()), 151u);
    EXPECT_EQ(number(*run("savings_stats", {}).data, "files"), 151);
}

TEST(BackgroundJobs, SmallBatchesWaitAndTerminalRunsStayInTheForeground) {
    StatsFolder folder;
    fixtures::TempFolder images;
    jobtests::tinyImages(images.path(), 151);
    const std::string paths = R"({"paths":[")" + images.path().string() + "\"]";
    auto terminal = run("convert_images", arguments(paths + "}"));
    EXPECT_EQ(terminal.text.rfind("Converted 151 of 151 image(s).", 0), 0u);

    BackgroundJobs enabled;
    auto waited = run("convert_images", arguments(paths + R"(,"wait":true})"));
    EXPECT_EQ(waited.text.rfind("Converted 151 of 151 image(s).", 0), 0u);
    fs::remove(images / "img150.jpg");
    auto threshold = run("convert_images", arguments(paths + "}"));
    EXPECT_EQ(threshold.text.rfind("Converted 150 of 150 image(s).", 0), 0u);
    EXPECT_FALSE(fs::exists(folder.jobs()));
}

// The job is paused with SIGSTOP at its first progress, so what job_status and cancel_job see
// does not depend on how fast the machine converts.
TEST(BackgroundJobs, ProgressIsVisibleAndCancelStopsARunningJob) {
    StatsFolder folder;
    BackgroundJobs enabled;
    fixtures::TempFolder images;
    fixtures::ImageRecipe recipe;
    recipe.width = 256;
    recipe.height = 256;
    recipe.noisy = true;
    const std::string bytes = fixtures::encode(fixtures::Kind::jpeg, recipe);
    for (int index = 0; index < 160; ++index) {
        fixtures::writeBytes(images / ("p" + std::to_string(1000 + index) + ".jpg"), bytes);
    }
    // Hold the jobs lock so the job waits until it is under our control.
    fs::create_directories(folder.jobs());
    auto gate = platform::FileLock::acquire(folder.jobs() / ".lock");
    const std::string id = startJob(images.path(), 160);
    std::optional<pid_t> pid;
    ContinueAtExit letGo{pid};
    ASSERT_TRUE(waitUntil([&] { return (pid = jobProcess(id)).has_value(); }));
    stop(*pid);
    gate.release();

    // Let it run a few milliseconds at a time until its first progress write.
    ASSERT_TRUE(waitUntil([&] {
        ::kill(*pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop(*pid);
        return number(status(id), "done") > 0 && recordsUnlocked(folder.jobs());
    }));
    const JSONValue running = status(id);
    EXPECT_EQ(*running["state"], JSONValue("running"));
    const int64_t seen = number(running, "done");
    EXPECT_LT(seen, 160);
    EXPECT_NE(
        run("job_status", arguments(R"({"job_id":")" + id + "\"}")).text.find("Still working"),
        std::string::npos);

    auto cancel = run("cancel_job", arguments(R"({"job_id":")" + id + "\"}"));
    EXPECT_EQ(*(*cancel.data)["state"], JSONValue("running"));
    EXPECT_EQ(cancel.text.rfind("Stopping job " + id + ". ", 0), 0u);
    // The runner looks at its record at most once a second; let that second pass while paused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ::kill(*pid, SIGCONT);

    ASSERT_TRUE(waitUntil([&] { return finished(id); }));
    const JSONValue final = status(id);
    EXPECT_EQ(*final["state"], JSONValue("cancelled"));
    const int64_t done = number(final, "done");
    EXPECT_GE(done, seen);
    EXPECT_LT(done, 160) << "no image should start after the cancellation was seen";
    // Images in flight finished and were kept: every counted image has its output.
    EXPECT_EQ(static_cast<int64_t>(outputs(images.path())), done);
    EXPECT_EQ(number(final, "converted"), done);
    EXPECT_EQ(number(*run("savings_stats", {}).data, "files"), done);
}

TEST(BackgroundJobs, TwoJobsRunOneAfterTheOther) {
    StatsFolder folder;
    BackgroundJobs enabled;
    fixtures::TempFolder first;
    fixtures::TempFolder second;
    jobtests::tinyImages(first.path(), 151);
    jobtests::tinyImages(second.path(), 152);
    fs::create_directories(folder.jobs());
    auto gate = platform::FileLock::acquire(folder.jobs() / ".lock");
    const std::string a = startJob(first.path(), 151);
    const std::string b = startJob(second.path(), 152);
    ASSERT_TRUE(waitUntil([&] { return jobProcess(a) && jobProcess(b); }));
    EXPECT_EQ(state(a), "queued");
    EXPECT_EQ(state(b), "queued");
    gate.release();

    bool overlapped = false;
    ASSERT_TRUE(waitUntil([&] {
        const std::string stateA = state(a);
        const std::string stateB = state(b);
        overlapped = overlapped || (stateA == "running" && stateB == "running");
        return finished(a) && finished(b);
    }));
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(state(a), "done");
    EXPECT_EQ(state(b), "done");
    EXPECT_EQ(number(*run("savings_stats", {}).data, "files"), 151 + 152);
}
