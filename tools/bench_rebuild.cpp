// bench_rebuild: the rebuild side by side with what a user would do instead, on the same
// records. For each N it makes a listing database of N records (plus a few duplicates and
// broken chains) in a temporary door directory, then times, in one run:
//   - the real `kevsan` binary rebuilding it (standard output a file, a key waiting on
//     standard input so that the closing "Finished" box does not count down; wall time and
//     peak resident memory from wait4),
//   - SQLite loading the same records into a table in one transaction (journal and synchronous
//     writes off) and creating the three indexes, keys 1 and 3 unique,
//   - LMDB doing the same through its C API in one write transaction: the records stored by
//     number, keys 1 and 3 in databases that refuse duplicates, key 2 with sorted duplicates
//     (writes not synced, as SQLite's), its CPU time beside its wall time,
//   - LMDB doing the same again with its default, synced commit, as the rebuild makes its own
//     files durable,
//   - `cp` of the data file,
//   - the check run of the rebuilt database (in a child process, after each rebuild),
// and counts the host file calls per record of the same rebuild run in-process. Each rebuild's
// wall time is split into its CPU time (user and system, from wait4) and the rest, which is
// mostly waiting for its commits to reach the disk. With --instructions one more rebuild per
// size runs under valgrind's callgrind, for the instructions per record. The three jobs
// take turns, --runs times (3 unless given), each on files as they were made and after a sync,
// so that no job pays for the write-back of what ran before it; the medians are reported.
//
//   bench_rebuild [--sizes N,N,...] [--runs R] [--listing FILE.tsv] [--kevsan PATH]
//                 [--write FILE.md] [--keep DIR] [--instructions]
#include <fcntl.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/check_run.h"
#include "driver/listing_key.h"
#include "engine/btree/page_pool.h"
#include "engine/startup.h"
#include "engine/status.h"
#include "engine/var_records.h"
#include "platform/host_file.h"
#include "rebuild/rebuild.h"
#include "tools/sample/sample_db.h"

#ifndef KEVSAN_SOURCE_DIR
#define KEVSAN_SOURCE_DIR "."
#endif

using namespace kevsan;
namespace fs = std::filesystem;

namespace {

const char* const DoorBase = "ROM07\\ROMFILES";
const char* const Valgrind = "/usr/bin/valgrind";  // for --instructions

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "bench_rebuild: %s\n", message.c_str());
    std::exit(1);
}

// ---- Child processes -------------------------------------------------------------------------
//
// The peak resident memory wait4 reports for a child includes what the forking process had
// resident when it forked. Programs are therefore started by a spawner forked at the very
// start, while this process is still small; the records are made in children of their own.

struct SpawnRequest {
    char dir[512];
    char program[512];
    char args[6][512];
    int argCount;
    bool keyWaiting;  // standard input: a pipe holding one key stroke
    char stdoutFile[512];
};

struct SpawnResult {
    int status;
    double seconds;
    long maxRssKiB;
    double cpuSeconds;  // user and system time of the child
};

int g_toSpawner = -1;
int g_fromSpawner = -1;

bool ReadAll(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

SpawnResult RunOne(const SpawnRequest& rq) {
    SpawnResult result{-1, 0, 0, 0};
    int keys[2] = {-1, -1};
    if (rq.keyWaiting) {
        if (::pipe(keys) != 0) return result;
        WriteAll(keys[1], "\r", 1);
        ::close(keys[1]);
    }
    double start = Now();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(rq.dir) != 0) ::_exit(126);
        int in = rq.keyWaiting ? keys[0] : ::open("/dev/null", O_RDONLY);
        int out = ::open(rq.stdoutFile[0] ? rq.stdoutFile : "/dev/null",
                         O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        char* argv[8] = {const_cast<char*>(rq.program)};
        for (int i = 0; i < rq.argCount; ++i) argv[1 + i] = const_cast<char*>(rq.args[i]);
        argv[1 + rq.argCount] = nullptr;
        ::execv(rq.program, argv);
        ::_exit(127);
    }
    if (rq.keyWaiting) ::close(keys[0]);
    if (pid < 0) return result;
    int status = 0;
    struct rusage ru {};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    result.seconds = Now() - start;
    result.status = status;
    result.maxRssKiB = ru.ru_maxrss;
    result.cpuSeconds = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return result;
}

void StartSpawner() {
    int req[2], res[2];
    if (::pipe(req) != 0 || ::pipe(res) != 0) Die("no pipes");
    pid_t pid = ::fork();
    if (pid < 0) Die("cannot fork the spawner");
    if (pid == 0) {
        ::close(req[1]);
        ::close(res[0]);
        SpawnRequest rq;
        while (ReadAll(req[0], &rq, sizeof rq)) {
            SpawnResult r = RunOne(rq);
            if (!WriteAll(res[1], &r, sizeof r)) break;
        }
        ::_exit(0);
    }
    ::close(req[0]);
    ::close(res[1]);
    g_toSpawner = req[1];
    g_fromSpawner = res[0];
}

void Copy(char (&to)[512], const std::string& from) {
    std::snprintf(to, sizeof to, "%s", from.c_str());
}

SpawnResult Spawn(const std::string& dir, const std::string& program,
                  const std::vector<std::string>& args, bool keyWaiting,
                  const std::string& stdoutFile) {
    SpawnRequest rq{};
    Copy(rq.dir, dir);
    Copy(rq.program, program);
    rq.argCount = int(std::min<size_t>(args.size(), 6));
    for (size_t i = 0; i < args.size() && i < 6; ++i) Copy(rq.args[i], args[i]);
    rq.keyWaiting = keyWaiting;
    Copy(rq.stdoutFile, stdoutFile);
    SpawnResult r{-1, 0, 0, 0};
    if (!WriteAll(g_toSpawner, &rq, sizeof rq) || !ReadAll(g_fromSpawner, &r, sizeof r))
        Die("the spawner went away");
    return r;
}

// Runs `work` in a child and hands back the doubles it writes.
template <typename Work>
std::vector<double> InChild(size_t count, Work work) {
    int p[2];
    if (::pipe(p) != 0) Die("no pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::vector<double> values = work();
        values.resize(count);
        WriteAll(p[1], values.data(), values.size() * sizeof(double));
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(p[1]);
    std::vector<double> values(count);
    bool ok = ReadAll(p[0], values.data(), count * sizeof(double));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a measuring child failed");
    return values;
}

// ---- The SQLite job --------------------------------------------------------------------------

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        Die(std::string("sqlite: ") + what + ": " + sqlite3_errmsg(db));
}

// Loads the records (with their key bytes, built as the rebuild's key builder builds them;
// keys the builder leaves empty are NULL) and creates the three indexes.
double SqliteJob(const std::string& path, const std::vector<std::vector<uint8_t>>& records) {
    double start = Now();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite: cannot open " + path);
    Check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", nullptr, nullptr,
                       nullptr),
          db, "pragmas");
    Check(sqlite3_exec(db, "CREATE TABLE listing(rec BLOB, k1 BLOB, k2 BLOB, k3 BLOB)", nullptr,
                       nullptr, nullptr),
          db, "create table");
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_stmt* insert = nullptr;
    Check(
        sqlite3_prepare_v2(db, "INSERT INTO listing VALUES(?1, ?2, ?3, ?4)", -1, &insert, nullptr),
        db, "prepare");
    ResetListingKeys();
    for (const auto& r : records) {
        std::string keys[3];
        for (uint16_t k = 1; k <= 3; ++k) keys[k - 1] = BuildListingKey(r.data(), k);
        sqlite3_bind_blob(insert, 1, r.data(), int(r.size()), SQLITE_STATIC);
        for (int k = 0; k < 3; ++k) {
            if (keys[k].empty()) {
                sqlite3_bind_null(insert, 2 + k);
            } else {
                sqlite3_bind_blob(insert, 2 + k, keys[k].data(), int(keys[k].size()),
                                  SQLITE_TRANSIENT);
            }
        }
        Check(sqlite3_step(insert), db, "insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    Check(sqlite3_exec(db,
                       "CREATE UNIQUE INDEX key1 ON listing(k1);"
                       "CREATE INDEX key2 ON listing(k2);"
                       "CREATE UNIQUE INDEX key3 ON listing(k3) WHERE k3 IS NOT NULL;",
                       nullptr, nullptr, nullptr),
          db, "create indexes");
    sqlite3_close(db);
    return Now() - start;
}

// ---- The LMDB job ----------------------------------------------------------------------------

// User and system time of this process so far.
double CpuSeconds() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void CheckMdb(int rc, const char* what) {
    if (rc != MDB_SUCCESS) Die(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
}

// The same records and keys as the SQLite job, in one write transaction: the records by number
// (appended in order), key 1 and key 3 in databases without duplicates (a repeated key is
// refused), key 2 with duplicates sorted by record number. Empty keys are not stored.
// Answers the wall time and the CPU time (user and system) of the job. synced: the commit
// returns only once the data is on disk (LMDB's default); otherwise nothing is synced.
std::vector<double> LmdbJob(const std::string& dir,
                            const std::vector<std::vector<uint8_t>>& records, bool synced) {
    const double cpuStart = CpuSeconds();
    double start = Now();
    MDB_env* env = nullptr;
    CheckMdb(mdb_env_create(&env), "env");
    CheckMdb(mdb_env_set_mapsize(env, size_t(16) << 30), "map size");
    CheckMdb(mdb_env_set_maxdbs(env, 4), "max dbs");
    CheckMdb(mdb_env_open(env, dir.c_str(), synced ? 0 : MDB_NOSYNC | MDB_NOMETASYNC, 0644),
             "open");
    MDB_txn* txn = nullptr;
    CheckMdb(mdb_txn_begin(env, nullptr, 0, &txn), "begin");
    MDB_dbi recs, key[3];
    CheckMdb(mdb_dbi_open(txn, "records", MDB_CREATE | MDB_INTEGERKEY, &recs), "records");
    CheckMdb(mdb_dbi_open(txn, "key1", MDB_CREATE, &key[0]), "key1");
    CheckMdb(mdb_dbi_open(txn, "key2", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED, &key[1]), "key2");
    CheckMdb(mdb_dbi_open(txn, "key3", MDB_CREATE, &key[2]), "key3");
    ResetListingKeys();
    uint32_t number = 0;
    for (const auto& r : records) {
        ++number;
        MDB_val k{sizeof number, &number};
        MDB_val v{r.size(), const_cast<uint8_t*>(r.data())};
        CheckMdb(mdb_put(txn, recs, &k, &v, MDB_APPEND), "put record");
        for (uint16_t n = 1; n <= 3; ++n) {
            std::string text = BuildListingKey(r.data(), n);
            if (text.empty()) continue;
            MDB_val kk{text.size(), text.data()};
            MDB_val rn{sizeof number, &number};
            CheckMdb(mdb_put(txn, key[n - 1], &kk, &rn, n == 2 ? 0 : MDB_NOOVERWRITE), "put key");
        }
    }
    CheckMdb(mdb_txn_commit(txn), "commit");
    mdb_env_close(env);
    const double wall = Now() - start;
    return {wall, CpuSeconds() - cpuStart};
}

// ---- One size --------------------------------------------------------------------------------

// One pass of the in-process rebuild: 0 the data pass, 1 to 3 the key passes. The time of a
// pass runs to the first record of the next; the last one's includes the closing flush.
struct Pass {
    double seconds = 0;
    double reads = 0, writes = 0, commits = 0, other = 0;  // host calls
};
constexpr int PassCount = 4;

struct Figures {
    uint32_t records = 0;
    double rebuild = 0, sqlite = 0, lmdb = 0, cp = 0;
    double rebuildCpu = 0;             // median user and system time of the rebuild's turns
    double rebuildWait = 0;            // median of each turn's wall time less its CPU time
    double lmdbCpu = 0;                // median user and system time of the LMDB job's turns
    double lmdbSynced = 0;             // median of the synced LMDB job's turns
    double instructionsPerRecord = 0;  // 0: not counted
    long rssKiB = 0;
    double callsPerRecord = 0;
    double make = 0;
    Pass passes[PassCount];
    std::vector<double> rebuildRuns, sqliteRuns, lmdbRuns, lmdbSyncedRuns;  // every run, in order
    double check = 0;  // median check of the rebuilt database
    double Faster() const { return std::min(sqlite, lmdb); }
};

// Progress hook of the in-process rebuild: closes a pass when the next one begins.
struct PassClock {
    int current = -1;
    double start = 0;
    uint64_t reads = 0, writes = 0, commits = 0, all = 0;
    Pass passes[PassCount];

    void Close(double now) {
        if (current < 0 || current >= PassCount) return;
        Pass& p = passes[current];
        p.seconds = now - start;
        p.reads = double(HostCallCount(HostCall::Read) - reads);
        p.writes = double(HostCallCount(HostCall::Write) - writes);
        p.commits = double(HostCallCount(HostCall::Commit) - commits);
        p.other = double(HostCallCount() - all) - p.reads - p.writes - p.commits;
    }
    void Open(int pass, double now) {
        current = pass;
        start = now;
        reads = HostCallCount(HostCall::Read);
        writes = HostCallCount(HostCall::Write);
        commits = HostCallCount(HostCall::Commit);
        all = HostCallCount();
    }
};
PassClock g_passClock;

void PassHook(int16_t keyNo, int32_t, int32_t, const uint8_t*, uint16_t) {
    if (keyNo == g_passClock.current) return;
    const double now = Now();
    g_passClock.Close(now);
    g_passClock.Open(keyNo, now);
}

sample::SampleOptions OptionsFor(uint32_t n) {
    sample::SampleOptions o;
    o.records = n;
    o.key3Every = 7;  // one entry in seven is flagged for key 3
    o.duplicates = 3;
    o.selfLinked = 1;
    o.cycles = 1;
    o.seed = 11;
    return o;
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool SameBytes(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount()) return false;
        if (std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
        if (fa.gcount() == 0) return true;
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The check run of the rebuilt database in `door`, in a child of its own as a `--check` run
// would be; the database must check sound.
double CheckJob(const std::string& door) {
    return InChild(1, [&] {
        if (::chdir(door.c_str()) != 0) Die("cannot enter " + door);
        std::FILE* sink = std::fopen("/dev/null", "w");
        if (sink == nullptr) Die("cannot open /dev/null");
        const double t = Now();
        const int code = RunCheckTo(7, sink);
        const double seconds = Now() - t;
        std::fclose(sink);
        if (code != 0) Die("the check of the rebuilt database answered " + std::to_string(code));
        return std::vector<double>{seconds};
    })[0];
}

// The records the peers load, as the database's maker wrote them: each a 32-bit length and its
// bytes. They are read before a peer's clock starts.
std::vector<std::vector<uint8_t>> LoadRecords(const std::string& path) {
    std::vector<std::vector<uint8_t>> kept;
    std::ifstream in(path, std::ios::binary);
    uint32_t size = 0;
    while (in.read(reinterpret_cast<char*>(&size), sizeof size)) {
        std::vector<uint8_t> rec(size);
        in.read(reinterpret_cast<char*>(rec.data()), std::streamsize(size));
        kept.push_back(std::move(rec));
    }
    return kept;
}

// The door directory `to` gets the database as it was made (in `from`).
void RestoreDatabase(const std::string& from, const std::string& to) {
    fs::remove_all(to + "/ROM07");
    fs::create_directories(to + "/ROM07");
    fs::copy(from + "/ROM07", to + "/ROM07", fs::copy_options::recursive);
}

// Instructions of one rebuild of the database as made, counted by callgrind.
double CountInstructions(const std::string& made, const std::string& door,
                         const std::string& kevsan, const std::string& root) {
    RestoreDatabase(made, door);
    const std::string out = root + "/callgrind.out";
    SpawnResult run = Spawn(door, Valgrind,
                            {"-q", "--tool=callgrind", "--callgrind-out-file=" + out, kevsan, "7"},
                            true, root + "/callgrind.said");
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        Die("the rebuild under callgrind failed: " + ReadText(root + "/callgrind.said"));
    std::ifstream in(out);
    std::string line;
    double total = 0;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    fs::remove(out);
    if (total <= 0) Die("no instruction count in the callgrind output");
    return total;
}

Figures Measure(uint32_t n, int runs, const std::vector<sample::ListingEntry>& entries,
                const std::string& kevsan, const std::string& root, bool instructions) {
    Figures f;
    f.records = n;
    const std::string made = root + "/made";
    const std::string door = root + "/door";
    const std::string count = root + "/count";
    fs::create_directories(made + "/ROM07");
    fs::create_directories(count + "/ROM07");

    // The database and the records the SQLite job loads, made in a child. The rebuild keeps the
    // first record of each key; the duplicates it drops would be refused by a unique index, so
    // the SQLite job loads the records the rebuild keeps.
    const std::string recordsFile = root + "/records.bin";
    std::vector<double> madeIn = InChild(2, [&] {
        if (::chdir(made.c_str()) != 0) Die("cannot enter " + made);
        double t = Now();
        sample::SampleResult r = sample::WriteSampleDatabase(DoorBase, entries, OptionsFor(n));
        if (!r.ok) Die("making the database: " + r.error);
        double make = Now() - t;
        std::ofstream out(recordsFile, std::ios::binary);
        std::set<std::string> seen;
        ResetListingKeys();
        double kept = 0;
        for (const auto& rec : r.added) {
            std::string k1 = BuildListingKey(rec.data(), 1);
            std::string k3 = BuildListingKey(rec.data(), 3);
            if (!k1.empty() && !seen.insert("1" + k1).second) continue;
            if (!k3.empty() && !seen.insert("3" + k3).second) continue;
            const uint32_t size = uint32_t(rec.size());
            out.write(reinterpret_cast<const char*>(&size), sizeof size);
            out.write(reinterpret_cast<const char*>(rec.data()), std::streamsize(size));
            ++kept;
        }
        if (!out) Die("cannot write " + recordsFile);
        return std::vector<double>{make, kept};
    });
    f.make = madeIn[0];
    // The records the rebuild must keep: n, unless the listing, taken round many times for a
    // large n, repeats unique keys of its own.
    const uint64_t kept = uint64_t(madeIn[1]);

    // The jobs take turns, so that a slower spell of the machine falls on each of them alike.
    std::vector<double> rebuilds, rebuildCpu, rebuildWait, sqlite, lmdb, lmdbCpu, lmdbSynced, cp,
        checks;
    for (int i = 0; i < runs; ++i) {
        RestoreDatabase(made, door);
        ::sync();
        SpawnResult run = Spawn(door, kevsan, {"7"}, true, root + "/kevsan.out");
        std::string said = ReadText(root + "/kevsan.out");
        if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0 ||
            said.find(" rebuilt: " + std::to_string(kept) + " records kept") == std::string::npos)
            Die("kevsan did not rebuild the database (status " + std::to_string(run.status) +
                "): " + said);
        rebuilds.push_back(run.seconds);
        rebuildCpu.push_back(run.cpuSeconds);
        rebuildWait.push_back(std::max(0.0, run.seconds - run.cpuSeconds));
        f.rssKiB = std::max(f.rssKiB, run.maxRssKiB);
        checks.push_back(CheckJob(door));

        sqlite.push_back(InChild(1, [&] {
            std::vector<std::vector<uint8_t>> kept = LoadRecords(recordsFile);
            fs::remove(root + "/listing.sqlite");
            ::sync();
            return std::vector<double>{SqliteJob(root + "/listing.sqlite", kept)};
        })[0]);

        for (bool synced : {false, true}) {
            const std::vector<double> lmdbRun = InChild(2, [&] {
                std::vector<std::vector<uint8_t>> kept = LoadRecords(recordsFile);
                fs::remove_all(root + "/listing.lmdb");
                fs::create_directories(root + "/listing.lmdb");
                ::sync();
                return LmdbJob(root + "/listing.lmdb", kept, synced);
            });
            if (synced) {
                lmdbSynced.push_back(lmdbRun[0]);
            } else {
                lmdb.push_back(lmdbRun[0]);
                lmdbCpu.push_back(lmdbRun[1]);
            }
        }

        fs::remove(count + "/ROM07/ROMFILES.DAT");
        ::sync();
        double c0 = Now();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/cp", "cp", (made + "/ROM07/ROMFILES.DAT").c_str(),
                    (count + "/ROM07/ROMFILES.DAT").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("cp failed");
        cp.push_back(Now() - c0);
    }
    f.rebuild = Median(rebuilds);
    f.rebuildCpu = Median(rebuildCpu);
    f.rebuildWait = Median(rebuildWait);
    if (instructions) f.instructionsPerRecord = CountInstructions(made, door, kevsan, root) / n;
    f.sqlite = Median(sqlite);
    f.rebuildRuns = rebuilds;
    f.sqliteRuns = sqlite;
    f.lmdb = Median(lmdb);
    f.lmdbCpu = Median(lmdbCpu);
    f.lmdbRuns = lmdb;
    f.lmdbSynced = Median(lmdbSynced);
    f.lmdbSyncedRuns = lmdbSynced;
    fs::remove_all(root + "/listing.lmdb");
    f.cp = Median(cp);
    f.check = Median(checks);
    fs::remove(recordsFile);
    RestoreDatabase(made, count);

    // Host file calls of the same rebuild, counted by the file layer in-process.
    std::vector<double> calls = InChild(1 + 5 * PassCount, [&] {
        if (::chdir(count.c_str()) != 0) Die("cannot enter " + count);
        StartEngine(0, MinimumPoolRequest, 0);
        if (!CreateVarRecBuffer(512)) Die("no record buffer");
        IndexEmptyKeys = false;
        ResetListingKeys();
        KeyDescriptor keys[MaxKeys];
        sample::ListingKeys(keys);
        SetHostBuffering(true);  // as the rebuild run does
        ResetHostCallCount();
        ProgressHook = PassHook;
        g_passClock.Open(0, Now());
        RebuildFile(DoorBase, sample::ListingSectionLength, 3, keys, BuildListingKey);
        g_passClock.Close(Now());
        ProgressHook = nullptr;
        uint64_t made = HostCallCount();
        SetHostBuffering(false);
        if (!EngineOk) Die("in-process rebuild failed: " + std::to_string(EngineError));
        FreeVarRecBuffer();
        StopEngine();
        std::vector<double> out{double(made)};
        for (const Pass& p : g_passClock.passes)
            out.insert(out.end(), {p.seconds, p.reads, p.writes, p.commits, p.other});
        return out;
    });
    f.callsPerRecord = calls[0] / double(n);
    for (int i = 0; i < PassCount; ++i) {
        const double* v = &calls[1 + 5 * size_t(i)];
        f.passes[i] = Pass{v[0], v[1], v[2], v[3], v[4]};
    }
    // Both runs must have made the same files.
    for (const char* file : {"/ROM07/ROMFILES.DAT", "/ROM07/ROMFILES.IX", "/ROM07/ROMFILES.MSG"})
        if (!SameBytes(door + file, count + file))
            Die(std::string("the in-process rebuild made a different ") + (file + 7));
    return f;
}

// ---- Report ----------------------------------------------------------------------------------

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string MachineNote() {
    std::string cpu = "unknown";
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) {
            cpu = Trim(line.substr(line.find(':') + 1));
            break;
        }
    struct utsname u {};
    ::uname(&u);
    char text[512];
    std::snprintf(text, sizeof text, "%ld processors (nproc), %s, kernel %s %s",
                  ::sysconf(_SC_NPROCESSORS_ONLN), cpu.c_str(), u.sysname, u.release);
    return text;
}

std::string Table(const std::vector<Figures>& all) {
    std::string t =
        "| records | rebuild s | SQLite s | LMDB s | rebuild/SQLite | rebuild/LMDB | "
        "rebuild/faster "
        "| cp s | peak RSS of the rebuild | host file calls per record | rebuild CPU s | "
        "rebuild waiting s | LMDB CPU s | instructions per record |\n"
        "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    char row[512];
    for (const Figures& f : all) {
        char instructions[32] = "not counted";
        if (f.instructionsPerRecord > 0)
            std::snprintf(instructions, sizeof instructions, "%.0f", f.instructionsPerRecord);
        std::snprintf(row, sizeof row,
                      "| %u | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %.3f | %.2f MiB | %.2f | "
                      "%.3f | %.3f | %.3f | %s |\n",
                      f.records, f.rebuild, f.sqlite, f.lmdb, f.rebuild / f.sqlite,
                      f.rebuild / f.lmdb, f.rebuild / f.Faster(), f.cp, double(f.rssKiB) / 1024.0,
                      f.callsPerRecord, f.rebuildCpu, f.rebuildWait, f.lmdbCpu, instructions);
        t += row;
    }
    return t;
}

// The rebuild against a peer that, like it, makes its files durable before it ends.
std::string SyncedTable(const std::vector<Figures>& all) {
    std::string t =
        "| records | rebuild s | LMDB synced s | rebuild/LMDB synced | rebuild waiting s |\n"
        "|---:|---:|---:|---:|---:|\n";
    char row[256];
    for (const Figures& f : all) {
        std::snprintf(row, sizeof row, "| %u | %.3f | %.3f | %.2f | %.3f |\n", f.records, f.rebuild,
                      f.lmdbSynced, f.rebuild / f.lmdbSynced, f.rebuildWait);
        t += row;
    }
    return t;
}

std::string PassTable(const std::vector<Figures>& all) {
    static const char* const names[PassCount] = {"data pass", "key 1", "key 2", "key 3"};
    std::string t =
        "| records | pass | seconds | host reads | host writes | commits | other host calls "
        "|\n|---:|---|---:|---:|---:|---:|---:|\n";
    char row[256];
    for (const Figures& f : all)
        for (int i = 0; i < PassCount; ++i) {
            const Pass& p = f.passes[i];
            std::snprintf(row, sizeof row, "| %u | %s | %.3f | %.0f | %.0f | %.0f | %.0f |\n",
                          f.records, names[i], p.seconds, p.reads, p.writes, p.commits, p.other);
            t += row;
        }
    return t;
}

std::string CheckTable(const std::vector<Figures>& all) {
    std::string t =
        "The check of the rebuilt database (the `--check` run in a child process; medians):\n\n"
        "| records | check s | rebuild s | check/rebuild |\n|---:|---:|---:|---:|\n";
    char row[128];
    for (const Figures& f : all) {
        std::snprintf(row, sizeof row, "| %u | %.3f | %.3f | %.2f |\n", f.records, f.check,
                      f.rebuild, f.check / f.rebuild);
        t += row;
    }
    return t;
}

std::vector<uint32_t> ParseSizes(const std::string& text) {
    std::vector<uint32_t> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        unsigned long v = std::strtoul(item.c_str(), nullptr, 10);
        if (v < 100 || v > 5000000) Die("sizes must be 100 to 5000000 records: " + item);
        sizes.push_back(uint32_t(v));
    }
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    StartSpawner();  // first, while this process is small

    std::vector<uint32_t> sizes = {10000, 100000, 1000000};
    int runs = 3;
    std::string listing = std::string(KEVSAN_SOURCE_DIR) + "/../shared/data/listing.tsv";
    if (!fs::exists(listing)) listing = sample::BundledListingPath();
    std::string kevsan = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "kevsan");
    std::string write;
    std::string keep;
    bool instructions = false;
    std::string command = "bench_rebuild";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        command += " " + a;
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Die("missing value after " + a);
            command += std::string(" ") + argv[i + 1];
            return argv[++i];
        };
        if (a == "--sizes") {
            sizes = ParseSizes(value());
        } else if (a == "--runs") {
            runs = std::atoi(value().c_str());
            if (runs < 1 || runs > 25) Die("--runs must be 1 to 25");
        } else if (a == "--listing") {
            listing = value();
        } else if (a == "--kevsan") {
            kevsan = value();
        } else if (a == "--write") {
            write = value();
        } else if (a == "--keep") {
            keep = value();
        } else if (a == "--instructions") {
            instructions = true;
        } else {
            Die("unknown argument " + a +
                " (--sizes N,N,... --runs R --listing FILE --kevsan PATH --write FILE.md --keep "
                "DIR --instructions)");
        }
    }
    std::vector<sample::ListingEntry> entries = sample::LoadListing(listing);
    if (entries.empty()) Die("cannot read the listing " + listing);
    if (::access(kevsan.c_str(), X_OK) != 0) Die("no kevsan binary at " + kevsan);
    if (instructions && ::access(Valgrind, X_OK) != 0)
        Die(std::string("--instructions needs valgrind at ") + Valgrind);
    std::printf("listing %s (%zu entries), kevsan %s\n", listing.c_str(), entries.size(),
                kevsan.c_str());
    std::fflush(stdout);  // children must not write this again

    std::vector<Figures> all;
    for (uint32_t n : sizes) {
        char pattern[] = "/tmp/kevsan-bench-XXXXXX";
        std::string root =
            keep.empty() ? std::string(::mkdtemp(pattern)) : keep + "/" + std::to_string(n);
        if (root.empty()) Die("no temporary directory");
        fs::remove_all(root);
        fs::create_directories(root);
        Figures f = Measure(n, runs, entries, kevsan, root, instructions);
        std::printf(
            "N=%-8u rebuild %.3f s  SQLite %.3f s  LMDB %.3f s  rebuild/SQLite %.2f  rebuild/LMDB "
            "%.2f  rebuild/faster %.2f  cp %.3f s  peak RSS %.2f MiB  host calls/record %.2f  "
            "rebuild CPU %.3f s, waiting %.3f s  LMDB CPU %.3f s  instructions/record %.0f  "
            "(database made in %.1f s)\n",
            n, f.rebuild, f.sqlite, f.lmdb, f.rebuild / f.sqlite, f.rebuild / f.lmdb,
            f.rebuild / f.Faster(), f.cp, double(f.rssKiB) / 1024.0, f.callsPerRecord, f.rebuildCpu,
            f.rebuildWait, f.lmdbCpu, f.instructionsPerRecord, f.make);
        std::string runsText = "  runs: rebuild";
        for (double t : f.rebuildRuns) runsText += " " + std::to_string(t).substr(0, 5);
        runsText += ", SQLite";
        for (double t : f.sqliteRuns) runsText += " " + std::to_string(t).substr(0, 5);
        runsText += ", LMDB";
        for (double t : f.lmdbRuns) runsText += " " + std::to_string(t).substr(0, 5);
        runsText += ", LMDB synced";
        for (double t : f.lmdbSyncedRuns) runsText += " " + std::to_string(t).substr(0, 5);
        std::printf("%s\n", runsText.c_str());
        std::printf("  LMDB synced %.3f s (rebuild/LMDB synced %.2f)\n", f.lmdbSynced,
                    f.rebuild / f.lmdbSynced);
        std::printf("  check of the rebuilt database %.3f s (check/rebuild %.2f)\n", f.check,
                    f.check / f.rebuild);
        for (int i = 0; i < PassCount; ++i)
            std::printf("  pass %d: %.3f s, %.0f reads, %.0f writes, %.0f commits, %.0f other\n", i,
                        f.passes[i].seconds, f.passes[i].reads, f.passes[i].writes,
                        f.passes[i].commits, f.passes[i].other);
        std::fflush(stdout);
        all.push_back(f);
        if (keep.empty()) fs::remove_all(root);
    }
    for (size_t i = 1; i < all.size(); ++i)
        std::printf("time(%u)/time(%u): rebuild %.1f, SQLite %.1f, LMDB %.1f\n", all[i].records,
                    all[i - 1].records, all[i].rebuild / all[i - 1].rebuild,
                    all[i].sqlite / all[i - 1].sqlite, all[i].lmdb / all[i - 1].lmdb);

    if (!write.empty()) {
        // The figures replace what lies between the two markers; the text around them stays.
        const std::string begin = "<!-- figures: written by bench_rebuild -->\n";
        const std::string end = "<!-- end of figures -->\n";
        std::string figures = begin + "Made by `" + command + "`.\n\nMachine: " + MachineNote() +
                              ".\n\n" + Table(all) + "\n";
        figures +=
            "Against LMDB with its default commit, which returns once the data is on disk (the "
            "rebuild's own files are durable when it ends):\n\n" +
            SyncedTable(all) + "\n";
        figures +=
            "The passes of the in-process rebuild (one run, with the host buffering of the rebuild "
            "run):\n\n" +
            PassTable(all) + "\n" + CheckTable(all) + "\n";
        for (size_t i = 1; i < all.size(); ++i) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "time(%u) / time(%u): rebuild %.1f, SQLite %.1f, LMDB %.1f\n\n",
                          all[i].records, all[i - 1].records, all[i].rebuild / all[i - 1].rebuild,
                          all[i].sqlite / all[i - 1].sqlite, all[i].lmdb / all[i - 1].lmdb);
            figures += line;
        }
        figures += end;
        std::string doc = fs::exists(write) ? ReadText(write) : std::string();
        size_t a = doc.find(begin), z = doc.find(end);
        if (a != std::string::npos && z != std::string::npos && z > a) {
            doc.replace(a, z + end.size() - a, figures);
        } else {
            doc = "# Rebuild performance\n\n" + figures;
        }
        std::ofstream out(write);
        out << doc;
        if (!out) Die("cannot write " + write);
    }
    return 0;
}
