// Shared pieces of the reliability tests; see support.h.
#include "reliability/support.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "driver/command_line.h"
#include "driver/listing_key.h"
#include "driver/program.h"
#include "driver/rebuild_run.h"
#include "engine/btree/btree_check.h"
#include "engine/btree/page_pool.h"
#include "engine/indexed_file.h"
#include "engine/open_close.h"
#include "engine/records.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/heap.h"
#include "platform/termination.h"
#include "rebuild/rebuild.h"
#include "screen/boxes.h"
#include "screen/screen.h"
#include "testsupport/test_dir.h"

namespace kevsan::reliability {

sample::SampleOptions DamagedOptions(uint32_t records) {
    sample::SampleOptions o;
    o.records = records;
    o.duplicates = 3;
    o.deleted = 25;
    o.selfLinked = 2;
    o.cycles = 1;
    o.oversized = 1;
    o.zeroStretch = 4;
    o.seed = 12;
    return o;
}

::testing::AssertionResult MakeDatabase(const sample::SampleOptions& options,
                                        sample::SampleResult* made) {
    ::mkdir("ROM07", 0777);
    std::vector<sample::ListingEntry> entries = sample::LoadListing(sample::BundledListingPath());
    if (entries.empty()) return ::testing::AssertionFailure() << "no bundled listing";
    sample::SampleResult r = sample::WriteSampleDatabase(Base, entries, options);
    if (!r.ok) return ::testing::AssertionFailure() << "sample database: " << r.error;
    if (made != nullptr) *made = std::move(r);
    return ::testing::AssertionSuccess();
}

void StartRunEngine() {
    StartEngine(0, MinimumPoolRequest, 0);
    CreateVarRecBuffer(512);
}

void StopRunEngine() {
    ProgressHook = nullptr;
    FreeVarRecBuffer();
    StopEngine();
    ResetStatus();
    IndexEmptyKeys = true;
}

void RebuildListing(ProgressHookFn hook) {
    StartRunEngine();
    IndexEmptyKeys = false;
    ProgressHook = hook;
    ResetListingKeys();
    KeyDescriptor keys[MaxKeys] = {};
    sample::ListingKeys(keys);
    SetHostBuffering(true);  // as the rebuild run does: cached reads, held-back writes
    RebuildFile(Base, sample::ListingSectionLength, 3, keys, BuildListingKey);
    bool ok = EngineOk;
    int16_t code = EngineError;
    SetHostBuffering(false);
    StopRunEngine();
    EngineOk = ok;
    EngineError = code;
}

uint8_t ModifiedFlag() {
    Bytes data = test::ReadFileBytes(DataPath);
    return data.size() > 20 ? data[20] : 0xFF;
}

DatabaseView ReadDatabase() {
    DatabaseView view;
    StartRunEngine();
    IndexedFile* f = nullptr;
    OpenIndexedFile(f, Base, true, false, false, false);
    if (!EngineOk) {
        view.problem = "open: " + std::to_string(EngineError) + " " + ResultMeaning(EngineError);
        StopRunEngine();
        return view;
    }
    // The keys the records must have, in the order the key builder sees them.
    std::map<uint16_t, std::vector<TreeEntry>> want;
    ResetListingKeys();
    Bytes section(size_t(sample::ListingSectionLength));
    Bytes record(MaxVarRecordLength);
    int32_t slots = f->states[0]->slotsUsed;
    for (int32_t r = 1; r <= slots && view.problem.empty(); ++r) {
        GetRecord(f, r, section.data());
        if (!EngineOk) {
            view.problem = "record " + std::to_string(r) + ": " + std::to_string(EngineError);
            break;
        }
        if (GetI32(section.data()) != 0) continue;
        uint16_t length = 0;
        std::fill(record.begin(), record.end(), 0);
        GetVarRecord(f, r, record.data(), length);
        if (!EngineOk) {
            view.problem = "chain " + std::to_string(r) + ": " + std::to_string(EngineError);
            break;
        }
        view.records.emplace_back(record.begin(), record.begin() + length);
        for (uint16_t k = 1; k <= 3; ++k) {
            std::string key = BuildListingKey(record.data(), k);
            if (!key.empty()) want[k].push_back({key, r});
        }
    }
    for (uint16_t k = 1; k <= 3 && view.problem.empty(); ++k) {
        auto& w = want[k];
        std::sort(w.begin(), w.end(), [](const TreeEntry& a, const TreeEntry& b) {
            return a.key != b.key ? a.key < b.key : a.dataRef < b.dataRef;
        });
        TreeCheck check = CheckKeyTree(f, k);
        std::string trouble;
        if (!check.ok()) {
            trouble = "tree: " + check.problem;
        } else if (check.entries != w) {
            trouble = "entries differ from the records' keys (" +
                      std::to_string(check.entries.size()) + " in the index, " +
                      std::to_string(w.size()) + " expected)";
        } else if (f->states[k]->entryCount != int32_t(w.size())) {
            trouble = "entry count " + std::to_string(f->states[k]->entryCount);
        }
        view.keyTrouble.push_back(trouble);
    }
    CloseIndexedFile(f);
    StopRunEngine();
    return view;
}

::testing::AssertionResult DatabaseIsWhole(const std::vector<Bytes>& expected) {
    if (test::FileExists(SavePath)) return ::testing::AssertionFailure() << "save file left";
    if (ModifiedFlag() != 0)
        return ::testing::AssertionFailure() << "modified flag " << int(ModifiedFlag());
    DatabaseView view = ReadDatabase();
    if (!view.problem.empty()) return ::testing::AssertionFailure() << view.problem;
    for (size_t k = 0; k < view.keyTrouble.size(); ++k)
        if (!view.keyTrouble[k].empty())
            return ::testing::AssertionFailure() << "key " << k + 1 << ": " << view.keyTrouble[k];
    if (view.records != expected) {
        size_t i = 0;
        while (i < view.records.size() && i < expected.size() && view.records[i] == expected[i])
            ++i;
        return ::testing::AssertionFailure()
               << view.records.size() << " records, " << expected.size()
               << " expected; first difference at " << i;
    }
    return ::testing::AssertionSuccess();
}

std::vector<Bytes> RawRecords(const Bytes& file) {
    const size_t s = size_t(sample::ListingSectionLength);
    const size_t sections = file.size() / s;
    std::vector<Bytes> out;
    auto at = [&](size_t section, size_t offset) { return file.data() + section * s + offset; };
    auto u16 = [](const uint8_t* p) { return uint32_t(p[0] | p[1] << 8); };
    auto i32 = [](const uint8_t* p) {
        return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                       uint32_t(p[3]) << 24);
    };
    for (size_t h = 1; h < sections; ++h) {
        if (i32(at(h, 0)) != 0) continue;
        uint32_t count = u16(at(h, s - 6));
        if (count > s - 6) continue;
        Bytes record(at(h, 0), at(h, 0) + count);
        int32_t link = i32(at(h, s - 4));
        bool broken = false;
        for (size_t steps = 0; link != 0; ++steps) {
            if (link < 1 || size_t(link) >= sections || steps > 2048 || *at(size_t(link), 0) != 1) {
                broken = true;
                break;
            }
            uint32_t c = u16(at(size_t(link), s - 6));
            if (c > s - 7) {
                broken = true;
                break;
            }
            record.insert(record.end(), at(size_t(link), 1), at(size_t(link), 1) + c);
            link = i32(at(size_t(link), s - 4));
        }
        if (!broken) out.push_back(std::move(record));
    }
    return out;
}

std::string LeftoverState(const Bytes& original, const std::vector<Bytes>& expected) {
    auto holdsAll = [&](const Bytes& image) {
        std::vector<Bytes> found = RawRecords(image);
        std::sort(found.begin(), found.end());
        for (const Bytes& r : expected)
            if (!std::binary_search(found.begin(), found.end(), r)) return false;
        return true;
    };
    if (test::FileExists(SavePath)) {
        // The old data file, or (when an earlier run had got past its data pass) the data
        // file that run left marked, moved aside by the run that followed it.
        Bytes save = test::ReadFileBytes(SavePath);
        if (save != original && !holdsAll(save)) return "unsafe: save file lacks a record";
        // Beside it, a new data file that holds any record is marked unfinished: a door that
        // opened it would otherwise take a short listing for a whole one.
        // (A complete one may be there too: a power cut can undo the save file's deletion.)
        if (test::FileExists(DataPath)) {
            Bytes data = test::ReadFileBytes(DataPath);
            if (data != original && ModifiedFlag() != 1 && !RawRecords(data).empty()) {
                DatabaseView view = ReadDatabase();
                bool sound = view.problem.empty() && view.records == expected;
                for (const std::string& trouble : view.keyTrouble) sound = sound && trouble.empty();
                if (!sound)
                    return "unsafe: a partial data file beside the save file is marked clean";
            }
        }
        return "save file";
    }
    if (!test::FileExists(DataPath)) return "unsafe: neither save file nor data file";
    if (test::ReadFileBytes(DataPath) == original) return "untouched";
    if (ModifiedFlag() == 1) {
        // A marked file must still hold every salvaged record: the next run starts from it.
        // The engine refuses to open such a file, so its chains are read here directly.
        if (!holdsAll(test::ReadFileBytes(DataPath))) return "unsafe: marked file lacks a record";
        return "marked";
    }
    ::testing::AssertionResult whole = DatabaseIsWhole(expected);
    if (whole) return "complete";
    return std::string("unsafe: clean flag on an incomplete database: ") + whole.message();
}

::testing::AssertionResult ReportAsExpected(const Bytes& reference, const Bytes& final,
                                            bool saveWasGone, size_t* droppedBytes) {
    if (droppedBytes != nullptr) *droppedBytes = 0;
    if (final == reference) return ::testing::AssertionSuccess();
    if (!saveWasGone)
        return ::testing::AssertionFailure()
               << "report of " << final.size() << " bytes, reference " << reference.size();
    // The recovery run started from the interrupted run's marked data file. That run's entries
    // stay (a prefix of the reference, as far as it got), and this run adds the entries of the
    // duplicates the interrupted run had not yet dropped (a tail of the reference, starting with
    // a duplicate entry). Between them they must cover the whole reference: nothing is lost, and
    // an entry written just before the kill may appear twice.
    static const std::string keyMark = "Key ";
    bool covered = false;
    for (size_t p = 0; p <= final.size() && p <= reference.size() && !covered; ++p) {
        if (p > 0 && final[p - 1] != reference[p - 1]) break;  // no longer a prefix
        size_t t = final.size() - p;
        if (t > reference.size() || p + t < reference.size()) continue;
        bool tail = std::equal(final.begin() + long(p), final.end(), reference.end() - long(t));
        bool startsWithKey =
            t == 0 || (t >= keyMark.size() &&
                       std::equal(keyMark.begin(), keyMark.end(), final.begin() + long(p)));
        covered = tail && startsWithKey;
    }
    if (!covered)
        return ::testing::AssertionFailure()
               << "report of " << final.size() << " bytes does not keep every entry of the "
               << "reference (" << reference.size() << " bytes)";
    return ::testing::AssertionSuccess();
}

std::vector<Bytes> UnreadableDumps(const Bytes& report) {
    static const std::string mark = "Data not readable\r\nDump follows\r\n";
    const std::string text(report.begin(), report.end());
    std::vector<Bytes> dumps;
    for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + 1)) {
        const size_t from = p + mark.size();
        const size_t to = std::min(text.size(), from + size_t(sample::ListingSectionLength));
        dumps.emplace_back(report.begin() + long(from), report.begin() + long(to));
    }
    return dumps;
}

::testing::AssertionResult NothingUnsalvagedLost(const Bytes& referenceReport,
                                                 const Bytes& original) {
    std::vector<Bytes> want = UnreadableDumps(referenceReport);
    std::vector<Bytes> got = UnreadableDumps(test::ReadFileBytes(ReportPath));
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    if (!std::includes(got.begin(), got.end(), want.begin(), want.end()))
        return ::testing::AssertionFailure() << "the report lost unreadable dumps (" << got.size()
                                             << " of " << want.size() << " there)";
    if (!want.empty() && test::ReadFileBytes(BakPath) != original)
        return ::testing::AssertionFailure() << "the BAK file is not the old data file";
    return ::testing::AssertionSuccess();
}

namespace {

ChildRun Collect(pid_t pid, int outFd, int diagFd) {
    ChildRun r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(outFd, buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
    ::close(outFd);
    if (diagFd >= 0) {
        std::string diag;
        while ((n = ::read(diagFd, buf, sizeof buf)) > 0) diag.append(buf, size_t(n));
        ::close(diagFd);
        unsigned long long calls = 0, hits = 0;
        if (std::sscanf(diag.c_str(), "calls %llu hits %llu", &calls, &hits) == 2) {
            r.hostCalls = calls;
            r.faultHits = hits;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    return r;
}

// Standard input with a keystroke waiting, standard output to the pipe.
void ChildStreams(int outWrite, int outRead) {
    int keys[2];
    if (::pipe(keys) == 0) {
        (void)!::write(keys[1], "\r", 1);
        ::close(keys[1]);
        ::dup2(keys[0], 0);
        ::close(keys[0]);
    }
    ::dup2(outWrite, 1);
    ::close(outWrite);
    ::close(outRead);
}

// Termination handler of the child: tells the parent how many host calls the run made and how
// many of them the fault plan hit, then lets the program's own handlers run.
ExitProc g_savedExit = nullptr;
int g_diagFd = -1;
const FaultPlan* g_plan = nullptr;  // put in place once the child's start-up is done
void ReportCallsAtHalt() {
    SetExitProc(g_savedExit);
    char line[64];
    int n = std::snprintf(line, sizeof line, "calls %llu hits %llu\n",
                          static_cast<unsigned long long>(HostCallCount()),
                          static_cast<unsigned long long>(FaultHits()));
    if (n > 0) (void)!::write(g_diagFd, line, size_t(n));
}

}  // namespace

ChildRun RunProgramInChild(const FaultPlan* plan) {
    int out[2];
    int diag[2];
    if (::pipe(out) != 0) return {};
    if (::pipe(diag) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ChildStreams(out[1], out[0]);
        ::close(diag[0]);
        g_diagFd = diag[1];
        g_plan = plan;
        const char* const argv[] = {"kevsan", "7", nullptr};
        ProgramMain(2, argv, [] {
            ResetListingKeys();
            g_savedExit = CurrentExitProc();
            SetExitProc(ReportCallsAtHalt);
            ResetHostCallCount();
            if (g_plan != nullptr) SetFaultPlan(*g_plan);
        });
    }
    ::close(out[1]);
    ::close(diag[1]);
    return Collect(pid, out[0], diag[0]);
}

std::optional<User> UnprivilegedUser() {
    if (::geteuid() != 0) return std::nullopt;
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr || pw->pw_uid == 0) return std::nullopt;
    return User{pw->pw_uid, pw->pw_gid};
}

ChildRun RunBinary(const std::vector<std::string>& args, std::optional<User> user) {
    std::string program = test::BuiltProgram("kevsan");
    int out[2];
    if (::pipe(out) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return {};
    if (pid == 0) {
        ChildStreams(out[1], out[0]);
        std::vector<char*> argv{program.data()};
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (user &&
            (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0))
            ::_exit(126);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    return Collect(pid, out[0], -1);
}

}  // namespace kevsan::reliability
