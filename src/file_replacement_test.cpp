/*
 * Tests file replacement by bringing about its failures on purpose and then looking at what is
 * left on disk. For write_and_close, an in-memory stream built on glibc's fopencookie fails at a
 * chosen write or at the close, so the reported errno can be compared with the one planted. For
 * replace_file, a fixture gives each test an empty folder, and a sorted listing of it shows the
 * finished file together with any part file left behind. part_name is checked on fixed numbers,
 * right at the edge of its buffer.
 */
#include "file_replacement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

// More than a C library's stream buffer, so that it takes several writes,
// and no two neighbouring bytes alike, so that a byte out of place shows.
Bytes some_bytes() {
    Bytes bytes(20'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Neighbours differ by 7, or by 8 where i / 256 steps up. That second term also keeps one
        // block of 256 from equalling the next: byte 0 is 0 and byte 256 is 1792 + 1, which is 1
        // after the cast. Without it, swapped blocks would compare equal.
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    }
    return bytes;
}

#ifdef __GLIBC__
// Which calls of a FILE fail, and with which errno: 0 is a failure that sets
// none, kOk no failure at all.
constexpr int kOk = -1;
struct Failures {
    int at_write;     // this write, counting from 1 (0: none)
    int write_error;  // its errno
    int close;
};

// A FILE that collects what reaches it and fails as it is told to.
struct Sink {
    // Fails nowhere by default. The close needs kOk for that, since a 0 there would make it fail
    // without an errno.
    Failures failures = {0, 0, kOk};
    int writes = 0;
    Bytes received;
};

// The stream keeps a pointer to the sink as its cookie, so the sink must outlive the FILE. Whoever
// receives the FILE closes it, which here is write_and_close.
FILE* open_sink(Sink& sink) {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        Sink& s = *static_cast<Sink*>(cookie);
        const Failures& f = s.failures;
        // Counted before the comparison, so the first write is 1 and an at_write of 0 matches
        // none. A write that fails is counted too.
        ++s.writes;
        if (s.writes == f.at_write) {
            // Set even when it is 0, so that an errno left by some earlier call can't pass for
            // this failure's own.
            errno = f.write_error;
            return -1;
        }
        s.received.insert(s.received.end(), data, data + size);
        return static_cast<ssize_t>(size);
    };
    io.close = [](void* cookie) {
        const Sink& s = *static_cast<Sink*>(cookie);
        if (s.failures.close == kOk) return 0;
        errno = s.failures.close;
        return -1;
    };
    return fopencookie(&sink, "w", io);
}
#endif  // __GLIBC__

// Any C library: a file open for reading takes no writes.
TEST(WriteAndClose, ReportsAFileThatTakesNoWrites) {
    const std::filesystem::path name = std::filesystem::temp_directory_path() / "tombrel_read_only_test.mid";
    std::fclose(std::fopen(name.string().c_str(), "wb"));
    // Mode "rb" does not create a file, so the empty one had to be made first.
    std::FILE* file = std::fopen(name.string().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    // write_and_close closes the stream on failure as well, so the test must not close it again.
    EXPECT_EQ(write_and_close(file, some_bytes()), EBADF);
    std::filesystem::remove(name);
}

#ifdef __GLIBC__
TEST(WriteAndClose, DeliversEveryByte) {
    const Bytes bytes = some_bytes();
    Sink sink;
    ASSERT_EQ(write_and_close(open_sink(sink), bytes), 0);
    EXPECT_EQ(sink.received, bytes);
    // The failure cases below tell a first write from a last one, which takes at least two.
    EXPECT_GE(sink.writes, 2);
}

TEST(WriteAndClose, ReportsTheFirstFailure) {
    const Bytes bytes = some_bytes();
    Sink whole;
    // A run without failures counts the writes. The cases are built from that count, so they hold
    // whatever the stream's buffer size: with 3 writes, ENOSPC is tried at 1, 2 and 3.
    ASSERT_EQ(write_and_close(open_sink(whole), bytes), 0);
    struct Case {
        std::string name;
        Failures failures;
        int error;  // what write_and_close says
    };
    std::vector<Case> cases;
    // A full disk at any write.
    for (int k = 1; k <= whole.writes; ++k) {
        cases.push_back({"ENOSPC at write " + std::to_string(k) + " of " + std::to_string(whole.writes),
                         {k, ENOSPC, kOk}, ENOSPC});
    }
    cases.push_back({"ENOSPC at the close", {0, 0, ENOSPC}, ENOSPC});
    // A later call fails with an error of its own, which is not the reason.
    cases.push_back({"ENOSPC at the first write, then EIO at the close", {1, ENOSPC, EIO}, ENOSPC});
    cases.push_back({"EDQUOT at the last write, then EIO at the close", {whole.writes, EDQUOT, EIO}, EDQUOT});
    // A C library that sets no errno for a failure still fails.
    cases.push_back({"a write that sets no errno", {1, 0, kOk}, EIO});
    cases.push_back({"a close that sets no errno", {0, 0, 0}, EIO});
    for (const Case& c : cases) {
        // A new sink for each case, because the write count must start again from 0 for at_write
        // to mean the same write.
        Sink sink;
        sink.failures = c.failures;
        EXPECT_EQ(write_and_close(open_sink(sink), bytes), c.error) << c.name;
    }
}
#endif  // __GLIBC__

long this_process() {
#ifdef _WIN32
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}

// ASSERT_NE returns from this function alone and needs it to be void; the calling test carries on
// after the failure is recorded.
void put_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// A file that cannot be opened gives no bytes, just as an empty one does, so comparisons need
// expected contents that are not empty.
Bytes file_bytes(const std::filesystem::path& path) {
    Bytes bytes;
    if (std::FILE* file = std::fopen(path.string().c_str(), "rb")) {
        // c stays an int until EOF is ruled out: a byte of 0xFF, which some_bytes does produce,
        // would otherwise end the reading early.
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
            bytes.push_back(static_cast<std::uint8_t>(c));
        }
        std::fclose(file);
    }
    return bytes;
}

// Each test writes in a folder of its own, and looks at all it holds.
class ReplaceFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The process number keeps runs at the same time apart. Numbers are reused, though, so
        // leftovers under this name are cleared before the folder is made.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tombrel_file_replacement_test_" + std::to_string(this_process()));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path at(const char* name) const { return folder_ / name; }
    // string(): a Windows path holds wchar_t.
    WriteResult write(const Bytes& bytes) const { return replace_file(at("piece.mid").string().c_str(), bytes); }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            found.push_back(entry.path().filename().string());
        }
        // directory_iterator promises no order, and the tests compare whole lists.
        std::sort(found.begin(), found.end());
        return found;
    }

    std::filesystem::path folder_;
};

TEST_F(ReplaceFileTest, ReplacesWhatIsAtTheName) {
    const Bytes bytes = some_bytes();
    // Kept outside folder_, so that names() does not list it.
    const std::filesystem::path yours = std::filesystem::temp_directory_path() / "tombrel_file_replacement_yours.txt";
    struct Case {
        const char* name;
        // A plain function pointer takes lambdas without captures, hence the paths come in as
        // arguments.
        void (*make)(const std::filesystem::path& at, const std::filesystem::path& yours);
    };
    // The older file has 30,000 bytes against the new 20,000, so overwriting it in place without
    // truncation would leave a tail that shows. Opening the FIFO for writing would block, as
    // nobody reads it.
    const Case kCases[] = {
        {"nothing", [](const auto&, const auto&) {}},
        {"a longer older file", [](const auto& at, const auto&) { put_file(at, Bytes(30'000, 0xAA)); }},
#ifndef _WIN32
        {"a link to a file of yours", [](const auto& at, const auto& y) { std::filesystem::create_symlink(y, at); }},
        {"a FIFO", [](const auto& at, const auto&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); }},
#endif
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        put_file(yours, {'y', 'o', 'u', 'r', 's'});
        c.make(at("piece.mid"), yours);
        const WriteResult written = write(bytes);
        EXPECT_EQ(written.status, WriteStatus::written);
        EXPECT_EQ(written.error, 0);
        EXPECT_EQ(file_bytes(at("piece.mid")), bytes);
        // A single name also proves that the part file is gone.
        EXPECT_EQ(names(), std::vector<std::string>{"piece.mid"});
        EXPECT_EQ(file_bytes(yours), (Bytes{'y', 'o', 'u', 'r', 's'}));
        // Clears the name for the next case: neither a link nor a FIFO can be made where something
        // already exists.
        std::filesystem::remove(at("piece.mid"));
    }
    std::filesystem::remove(yours);
}

TEST_F(ReplaceFileTest, CannotCreateAndLeavesWhatWasThere) {
    // A name that fits where its part file's name does not.
    constexpr std::size_t kLongName = PartName{}.size() - 8;
    // Appending "" adds the trailing separator, so the length counts it. If it comes to 47, then
    // 73 x's bring the path to 120 characters; a part name adds at least 15 more, past the 127
    // that fit.
    const std::size_t folder_length = (folder_ / "").string().size();
    // The subtraction below is unsigned and would wrap round to a huge count for a longer folder
    // path.
    ASSERT_LT(folder_length, kLongName) << "the temporary folder's path is too long for this test";
    const std::string long_name((folder_ / std::string(kLongName - folder_length, 'x')).string());
    ASSERT_EQ(long_name.size(), kLongName);

    struct Case {
        const char* name;
        std::string path;
        void (*make)(const std::filesystem::path& folder);
        int error;
        std::vector<std::string> left;  // what the folder holds afterwards
    };
    const Case kCases[] = {
#ifdef _WIN32
        {"a folder at the name", at("piece.mid").string(),
         [](const auto& folder) { std::filesystem::create_directory(folder / "piece.mid"); }, EACCES, {"piece.mid"}},
#else
        {"a folder at the name", at("piece.mid").string(),
         [](const auto& folder) { std::filesystem::create_directory(folder / "piece.mid"); }, EISDIR, {"piece.mid"}},
#endif
        {"a folder that is not there", (folder_ / "no such folder" / "piece.mid").string(), [](const auto&) {},
         ENOENT, {}},
        {"a name too long for its part file", long_name, [](const auto&) {}, ENAMETOOLONG, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        c.make(folder_);
        const WriteResult written = replace_file(c.path.c_str(), some_bytes());
        EXPECT_EQ(written.status, WriteStatus::cannot_create);
        EXPECT_EQ(written.error, c.error);
        EXPECT_EQ(names(), c.left);
        for (const std::string& name : c.left) {
            EXPECT_TRUE(std::filesystem::is_empty(folder_ / name)) << name;
        }
        // The next case's listing is compared exactly, so the folder made at the name must not
        // carry over.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
}

TEST_F(ReplaceFileTest, PassesOverAPartFileThatAKilledRunLeft) {
    PartName stale;
    // Built from the same path string and process number as the coming write, at attempt 0, so it
    // occupies the very name that write tries first.
    ASSERT_TRUE(part_name(at("piece.mid").string().c_str(), this_process(), 0, stale));
    put_file(stale.data(), {'o', 'l', 'd'});
    const Bytes bytes = some_bytes();
    ASSERT_EQ(write(bytes).status, WriteStatus::written);
    EXPECT_EQ(file_bytes(at("piece.mid")), bytes);
    EXPECT_EQ(file_bytes(stale.data()), (Bytes{'o', 'l', 'd'}));
    // The piece and the stale file; the part file of the later attempt has been renamed away.
    EXPECT_EQ(names().size(), 2u);
}

#ifndef _WIN32
TEST_F(ReplaceFileTest, LeavesTheOlderFileWhenTheWriteFails) {
    // A file-size limit fails the write, once its signal is ignored as the
    // program ignores it.
    put_file(at("piece.mid"), {'o', 'l', 'd'});
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Lowers the soft limit alone. An unprivileged process could not raise the hard one again
    // afterwards. 1,000 bytes is well short of the 20,000 written.
    const rlimit small = {1000, limit.rlim_max};
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const WriteResult written = write(some_bytes());
    // Lifted before any expectation runs, since a failure message going to a redirected log could
    // hit the limit too, and before the signal gets its old handling back.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, ignored);
    EXPECT_EQ(written.status, WriteStatus::write_failed);
    EXPECT_EQ(written.error, EFBIG);
    EXPECT_EQ(names(), std::vector<std::string>{"piece.mid"});
    EXPECT_EQ(file_bytes(at("piece.mid")), (Bytes{'o', 'l', 'd'}));
}
#endif

constexpr const char* kWorkedName = "Percussion_Mon_Jun_07_14_03_22_2004.mid";

TEST(PartName, SaysWhichRunOfWhichProgramLeftItAndForWhichFile) {
    // The longest name whose part name fits leaves room for the terminator
    // alone: ".tombrel-4242.part" is 18 characters.
    const std::string longest(PartName{}.size() - 1 - 18, 'x');
    struct Case {
        std::string name;
        int attempt;
        std::string part;  // empty: it does not fit
    };
    // With 128 bytes of room, longest has 109 characters: 109 + 18 + 1 fills the buffer exactly.
    // One more x needs 129, and attempt 1 needs 130.
    const Case kCases[] = {
        {kWorkedName, 0, "Percussion_Mon_Jun_07_14_03_22_2004.mid.tombrel-4242.part"},
        {kWorkedName, 3, "Percussion_Mon_Jun_07_14_03_22_2004.mid.tombrel-4242-3.part"},
        {longest, 0, longest + ".tombrel-4242.part"},
        {longest + "x", 0, ""},
        {longest, 1, ""},  // "-1" is two more
        {std::string(PartName{}.size(), 'x'), 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.name.size() << "-character name, attempt " << c.attempt);
        PartName part;
        ASSERT_EQ(part_name(c.name.c_str(), 4242, c.attempt, part), !c.part.empty());
        // After a false return the buffer's contents are not looked at.
        if (!c.part.empty()) {
            EXPECT_EQ(std::string(part.data()), c.part);
        }
    }
}

}  // namespace
