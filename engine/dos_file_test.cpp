// The DOS file layer on real files in a temporary directory; error paths through the host
// layer's fault injection, host calls counted with HostCallCount.
#include "engine/dos_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::FileExists;
using test::FileSize;
using test::ReadFileBytes;
using test::WriteFileBytes;

// Stands in for the engine's handler: flags a drive that is not ready, and a sharing error
// as the file-sharing driver's handler would.
uint8_t TestCriticalHandler(uint8_t code, uint8_t errorClass) {
    if (code == CriticalCodeDriveNotReady) DriveNotReady = true;
    if (errorClass == ErrorClassLocked) CriticalErrorSeen = true;
    return CriticalFail;
}

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    return bytes;
}

class DosFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = GetCriticalVector();
        SetCriticalVector(TestCriticalHandler);
        ResetStatus();
    }
    void TearDown() override {
        ClearFaultPlan();
        SetCriticalVector(saved_);
        CommitAvailable = true;
        SetHeapBudget(DefaultHeapBudget);
        ResetStatus();
    }
    // Opens an existing file read-write, expecting success.
    DosFile Open(const std::string& name) {
        DosFile f;
        InitDosFile(f, name);
        OpenDosFile(f, false, false);
        EXPECT_TRUE(EngineOk) << name;
        return f;
    }
    test::TestDir dir_;
    CriticalHandler saved_ = nullptr;
};

TEST_F(DosFileTest, InitDosFileCutsTheNameAndMarksClosed) {
    DosFile f;
    f.handle = 7;
    std::string longName(70, 'N');
    InitDosFile(f, longName);
    EXPECT_EQ(f.handle, -1);
    EXPECT_EQ(std::string(f.name), std::string(64, 'N'));
    InitDosFile(f, "ROM07\\ROMFILES.DAT");
    EXPECT_STREQ(f.name, "ROM07\\ROMFILES.DAT");
}

TEST_F(DosFileTest, ExistsAnswersAndNeverFails) {
    WriteFileBytes("HERE.DAT", {1, 2, 3});
    EXPECT_TRUE(DosNameExists("HERE.DAT"));
    EXPECT_TRUE(DosNameExists("here.dat"));  // case-insensitive match on the host
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(DosErrorCode, 0);
    EXPECT_FALSE(DosNameExists("GONE.DAT"));
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(EngineError, 0);
    EXPECT_EQ(DosErrorCode, DosFileNotFound);
    EXPECT_EQ(DosErrorFunction, DosFnGetAttributes);
}

TEST_F(DosFileTest, CreateWriteSizeReadRoundTrip) {
    DosFile f;
    InitDosFile(f, "NEW.DAT");
    CreateDosFile(f);
    ASSERT_TRUE(EngineOk);
    ASSERT_GE(f.handle, 0);
    std::vector<uint8_t> data = Pattern(300);
    WriteDosAt(f, 0, 300, data.data());
    ASSERT_TRUE(EngineOk);
    int32_t size = 0;
    DosFileSize(f, size);
    EXPECT_EQ(size, 300);
    EXPECT_EQ(f.position, 300u);        // the file pointer is left at the end
    WriteDosExact(f, data.data(), 10);  // appends at the end
    std::vector<uint8_t> back(310);
    ReadDosAt(f, 0, 310, back.data());
    ASSERT_TRUE(EngineOk);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 10, back.begin() + 300));
    CloseDosFile(f);
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(f.handle, -1);
    // A create of an existing file truncates it.
    CreateDosFile(f);
    CloseDosFile(f);
    EXPECT_EQ(FileSize("NEW.DAT"), 0);
}

TEST_F(DosFileTest, TransfersSplitAt65520Bytes) {
    struct Case {
        int32_t count;
        uint64_t calls;
    };
    const Case cases[] = {{65520 + 1000, 2},  {65520, 1}, {65521, 2},
                          {2 * 65520 + 1, 3}, {0, 1},     {1, 1}};
    std::vector<uint8_t> data = Pattern(3 * 65520);
    WriteFileBytes("BIG.DAT", data);
    DosFile f = Open("BIG.DAT");
    for (const Case& c : cases) {
        std::vector<uint8_t> back(size_t(c.count) + 1, 0xEE);
        uint64_t before = HostCallCount();
        ReadDosAt(f, 5, c.count, back.data());
        EXPECT_TRUE(EngineOk) << c.count;
        EXPECT_EQ(HostCallCount() - before, c.calls) << "read " << c.count;
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.count, data.begin() + 5));
        EXPECT_EQ(back[size_t(c.count)], 0xEE);  // nothing beyond the count
        EXPECT_EQ(f.position, uint32_t(5 + c.count));
    }
    // Writes split the same way (a zero count is the one length-setting call).
    for (const Case& c : cases) {
        if (c.count == 0) continue;
        uint64_t before = HostCallCount();
        WriteDosAt(f, 3, c.count, data.data());
        EXPECT_TRUE(EngineOk);
        EXPECT_EQ(HostCallCount() - before, c.calls) << "write " << c.count;
    }
    CloseDosFile(f);
    std::vector<uint8_t> disk = ReadFileBytes("BIG.DAT");
    ASSERT_EQ(disk.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 2 * 65520 + 1, disk.begin() + 3));
}

TEST_F(DosFileTest, ReadPastTheEndIsAShortRead) {
    WriteFileBytes("TEN.DAT", Pattern(10));
    DosFile f = Open("TEN.DAT");
    uint8_t buf[16];
    SeekDosFile(f, 10);
    ReadDosExact(f, buf, 1);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrShortRead);
    EXPECT_EQ(DosErrorCode, 0);
    EXPECT_EQ(DosErrorFunction, DosFnRead);
    ResetStatus();
    ReadDosAt(f, 4, 7, buf);  // one byte beyond the end
    EXPECT_EQ(EngineError, ErrShortRead);
    ResetStatus();
    uint16_t got = 99;
    ReadDosFile(f, buf, 16, got);  // a plain read answers what it got
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(got, 0);
    CloseDosFile(f);
}

TEST_F(DosFileTest, ZeroByteWriteSetsTheLengthToThePosition) {
    struct Case {
        int32_t position;
        int64_t length;
    };
    const Case cases[] = {{1, 1}, {35, 35}, {100, 100}, {0, 0}};
    for (const Case& c : cases) {
        WriteFileBytes("J.DIA", Pattern(35));
        DosFile f = Open("J.DIA");
        uint64_t before = HostCallCount();
        WriteDosAt(f, c.position, 0, nullptr);
        EXPECT_TRUE(EngineOk);
        EXPECT_EQ(HostCallCount() - before, 1u);
        CloseDosFile(f);
        EXPECT_EQ(FileSize("J.DIA"), c.length) << c.position;
        std::vector<uint8_t> disk = ReadFileBytes("J.DIA");
        std::vector<uint8_t> kept = Pattern(35);
        for (size_t i = 0; i < disk.size(); ++i) EXPECT_EQ(disk[i], i < 35 ? kept[i] : 0);
    }
}

TEST_F(DosFileTest, ZeroDosFileWritesPiecesOf1024) {
    struct Case {
        int32_t count;
        uint64_t writes;
    };
    const Case cases[] = {{2048, 2}, {1024, 1}, {2049, 3}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        WriteFileBytes("Z.IX", std::vector<uint8_t>(10, 0xFF));
        DosFile f = Open("Z.IX");
        uint64_t before = HostCallCount();
        ZeroDosFile(f, 4, c.count);
        EXPECT_TRUE(EngineOk);
        EXPECT_EQ(HostCallCount() - before, c.writes) << c.count;
        CloseDosFile(f);
        std::vector<uint8_t> disk = ReadFileBytes("Z.IX");
        // A zero count writes nothing at all: it must not cut the file.
        ASSERT_EQ(disk.size(), size_t(std::max(10, 4 + c.count))) << c.count;
        for (size_t i = 0; i < disk.size(); ++i)
            EXPECT_EQ(disk[i], (i >= 4 && i < size_t(4 + c.count)) ? 0 : 0xFF) << i;
    }
    // The pieces are 1024 bytes: a short second write leaves 1024 + 512 zeros.
    WriteFileBytes("Z.IX", {});
    DosFile f = Open("Z.IX");
    SetFaultPlan({HostCall::Write, 2, false, FaultKind::Short});
    ZeroDosFile(f, 0, 2048);
    EXPECT_EQ(EngineError, ErrShortWrite);
    EXPECT_EQ(DosErrorCode, 0);
    ClearFaultPlan();
    CloseDosFile(f);
    EXPECT_EQ(FileSize("Z.IX"), 1536);
}

TEST_F(DosFileTest, CloseOfAClosedRecordFailsWithInvalidHandle) {
    DosFile f;
    InitDosFile(f, "NONE.DAT");
    uint64_t before = HostCallCount();
    CloseDosFile(f);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrInvalidHandle);
    EXPECT_EQ(DosErrorCode, DosInvalidHandle);
    EXPECT_EQ(DosErrorFunction, DosFnClose);
    EXPECT_EQ(HostCallCount(), before);
}

TEST_F(DosFileTest, FailingCloseKeepsTheHandle) {
    WriteFileBytes("K.DAT", {1});
    DosFile f = Open("K.DAT");
    int32_t handle = f.handle;
    SetFaultPlan({HostCall::Close, 1, false, FaultKind::Fail, DosInvalidHandle});
    CloseDosFile(f);
    EXPECT_EQ(EngineError, ErrInvalidHandle);
    EXPECT_EQ(f.handle, handle);
    ClearFaultPlan();
    ResetStatus();
    CloseDosFile(f);  // the file is still open and closes now
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(f.handle, -1);
}

TEST_F(DosFileTest, FirstDosErrorIsKept) {
    DosFile f;
    InitDosFile(f, "MISSING.DAT");
    OpenDosFile(f, false, true);
    EXPECT_EQ(EngineError, ErrFileNotFound);
    CloseDosFile(f);  // fails too, but the first DOS failure stays recorded
    EXPECT_EQ(EngineError, ErrInvalidHandle);
    EXPECT_EQ(DosErrorCode, DosFileNotFound);
    EXPECT_EQ(DosErrorFunction, DosFnOpen | 0);
}

TEST_F(DosFileTest, RenameNeverReplacesAnExistingFile) {
    WriteFileBytes("A.DAT", {1, 2, 3});
    WriteFileBytes("A.SAV", {9});
    DosFile a;
    InitDosFile(a, "A.DAT");
    DosRenameFile(a, "A.SAV");
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrDos);
    EXPECT_EQ(DosErrorCode, DosAccessDenied);
    EXPECT_EQ(DosErrorFunction, DosFnRename);
    EXPECT_EQ(ReadFileBytes("A.DAT"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(ReadFileBytes("A.SAV"), (std::vector<uint8_t>{9}));

    struct Case {
        const char* from;
        const char* to;
        int16_t code;
    };
    const Case cases[] = {
        {"A.DAT", "B.DAT", 0},
        {"A.DAT", "B.DAT", ErrFileNotFound},  // already moved
        {"B.DAT", "NODIR\\B.DAT", ErrFileNotFound},
    };
    for (const Case& c : cases) {
        ResetStatus();
        DosFile f;
        InitDosFile(f, c.from);
        DosRenameFile(f, c.to);
        EXPECT_EQ(EngineError, c.code) << c.from << " -> " << c.to;
        EXPECT_STREQ(f.name, c.from);  // the record keeps its name
    }
    EXPECT_EQ(ReadFileBytes("B.DAT"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(FileExists("A.DAT"));
}

TEST_F(DosFileTest, DeleteAndOpenOfMissingFiles) {
    struct Case {
        const char* name;
        int16_t code;
        uint16_t dos;
    };
    const Case cases[] = {{"NOFILE.DAT", ErrFileNotFound, DosFileNotFound},
                          {"NODIR\\NOFILE.DAT", ErrFileNotFound, DosPathNotFound}};
    for (const Case& c : cases) {
        DosFile f;
        InitDosFile(f, c.name);
        ResetStatus();
        DeleteDosFile(f);
        EXPECT_EQ(EngineError, c.code) << c.name;
        EXPECT_EQ(DosErrorCode, c.dos) << c.name;
        ResetStatus();
        OpenDosFile(f, true, true);
        EXPECT_EQ(EngineError, c.code) << c.name;
        EXPECT_EQ(DosErrorCode, c.dos) << c.name;
        EXPECT_EQ(DosErrorFunction, DosFnOpen | 0x40);
        EXPECT_EQ(f.handle, -1);
        ResetStatus();
        CreateDosFile(f);
        EXPECT_EQ(EngineError,
                  std::string(c.name).find('\\') != std::string::npos ? ErrPathNotFoundOrDevice : 0)
            << c.name;
        if (f.handle >= 0) CloseDosFile(f);
    }
}

// One operation of the layer for the error-mapping table: its setup, its call and its
// mapping of the DOS errors 2, 3, 4, 6, 12, 17 and 5.
struct MappedOp {
    const char* name;
    HostCall call;
    uint16_t ax;
    bool needsOpen;
    std::function<void(DosFile&)> run;
    int16_t codes[7];
};

const uint16_t MappedErrors[7] = {2, 3, 4, 6, 12, 17, 5};

TEST_F(DosFileTest, EachOperationMapsDosErrorsToItsCodes) {
    uint8_t buf[16] = {};
    const int16_t D = ErrDos;
    const MappedOp ops[] = {
        {"create",
         HostCall::Create,
         DosFnCreate,
         false,
         [](DosFile& f) { CreateDosFile(f); },
         {D, ErrPathNotFoundOrDevice, ErrTooManyOpenFiles, D, D, D, D}},
        {"open",
         HostCall::Open,
         DosFnOpen | 2,
         false,
         [](DosFile& f) { OpenDosFile(f, false, false); },
         {ErrFileNotFound, ErrFileNotFound, ErrTooManyOpenFiles, D, ErrInvalidAccess, D, D}},
        {"close",
         HostCall::Close,
         DosFnClose,
         true,
         [](DosFile& f) { CloseDosFile(f); },
         {D, D, D, ErrInvalidHandle, D, D, D}},
        {"delete",
         HostCall::Delete,
         DosFnDelete,
         false,
         [](DosFile& f) { DeleteDosFile(f); },
         {ErrFileNotFound, ErrFileNotFound, D, D, D, D, D}},
        {"rename",
         HostCall::Rename,
         DosFnRename,
         false,
         [](DosFile& f) { DosRenameFile(f, "OTHER.DAT"); },
         {ErrFileNotFound, ErrFileNotFound, D, D, D, ErrPathNotFoundOrDevice, D}},
        {"size",
         HostCall::Length,
         DosFnSeekEnd,
         true,
         [](DosFile& f) {
             int32_t size = 0;
             DosFileSize(f, size);
         },
         {D, D, D, ErrInvalidHandle, D, D, D}},
        {"read",
         HostCall::Read,
         DosFnRead,
         true,
         [&](DosFile& f) {
             uint16_t got = 0;
             ReadDosFile(f, buf, 4, got);
         },
         {D, D, D, ErrInvalidHandle, D, D, D}},
        {"write",
         HostCall::Write,
         DosFnWrite,
         true,
         [&](DosFile& f) { WriteDosExact(f, buf, 4); },
         {D, D, D, ErrInvalidHandle, D, D, D}},
        {"zero-byte write",
         HostCall::SetLength,
         DosFnWrite,
         true,
         [&](DosFile& f) { WriteDosAt(f, 2, 0, buf); },
         {D, D, D, ErrInvalidHandle, D, D, D}},
        {"flush: close of the duplicate",
         HostCall::Close,
         DosFnClose,
         true,
         [](DosFile& f) {
             CommitAvailable = false;
             bool done = false;
             FlushDosFile(f, done, true);
             EXPECT_TRUE(done);
             CommitAvailable = true;
         },
         {D, D, D, ErrInvalidHandle, D, D, D}},
    };
    for (const MappedOp& op : ops) {
        for (int e = 0; e < 7; ++e) {
            WriteFileBytes("MAP.DAT", Pattern(8));
            DosFile f;
            InitDosFile(f, "MAP.DAT");
            if (op.needsOpen) OpenDosFile(f, false, false);
            ResetStatus();
            int32_t handle = f.handle;
            SetFaultPlan({op.call, 1, false, FaultKind::Fail, MappedErrors[e]});
            op.run(f);
            EXPECT_EQ(FaultHits(), 1u) << op.name;
            ClearFaultPlan();
            EXPECT_FALSE(EngineOk) << op.name << " error " << MappedErrors[e];
            EXPECT_EQ(EngineError, op.codes[e]) << op.name << " error " << MappedErrors[e];
            EXPECT_EQ(DosErrorCode, MappedErrors[e]) << op.name;
            EXPECT_EQ(DosErrorFunction, op.ax) << op.name;
            EXPECT_EQ(f.handle, handle) << op.name;  // a failed call changes no handle
            ResetStatus();
            if (f.handle >= 0) CloseDosFile(f);
            EXPECT_EQ(ReadFileBytes("MAP.DAT"), Pattern(8)) << op.name;
        }
    }
}

TEST_F(DosFileTest, ShortWriteIsDiskFull) {
    WriteFileBytes("S.DAT", {});
    DosFile f = Open("S.DAT");
    std::vector<uint8_t> data = Pattern(100);
    SetFaultPlan({HostCall::Write, 1, false, FaultKind::Short});
    WriteDosAt(f, 0, 100, data.data());
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrShortWrite);
    EXPECT_EQ(DosErrorCode, 0);
    EXPECT_EQ(DosErrorFunction, DosFnWrite);
    ClearFaultPlan();
    CloseDosFile(f);
    EXPECT_EQ(FileSize("S.DAT"), 50);
}

TEST_F(DosFileTest, CriticalErrorsOverrideTheDosResult) {
    struct Case {
        const char* name;
        HostCall call;
        bool needsOpen;
        std::function<void(DosFile&)> run;
    };
    uint8_t buf[8] = {};
    const Case ops[] = {
        {"open", HostCall::Open, false, [](DosFile& f) { OpenDosFile(f, false, true); }},
        {"create", HostCall::Create, false, [](DosFile& f) { CreateDosFile(f); }},
        {"read", HostCall::Read, true, [&](DosFile& f) { ReadDosExact(f, buf, 4); }},
        {"write", HostCall::Write, true, [&](DosFile& f) { WriteDosExact(f, buf, 4); }},
        {"close", HostCall::Close, true, [](DosFile& f) { CloseDosFile(f); }},
        {"exists", HostCall::Attributes, false, [](DosFile& f) { DosFileExists(f); }},
    };
    struct Kind {
        uint8_t code, errorClass;
        int16_t result;
    };
    const Kind kinds[] = {{CriticalCodeDriveNotReady, 0, ErrDriveNotReady},
                          {12, ErrorClassLocked, ErrDos}};
    for (const Kind& k : kinds) {
        for (const Case& op : ops) {
            WriteFileBytes("CRIT.DAT", Pattern(8));
            DosFile f;
            InitDosFile(f, "CRIT.DAT");
            if (op.needsOpen) OpenDosFile(f, false, false);
            int32_t handle = f.handle;
            ResetStatus();
            FaultPlan plan{op.call, 1, false, FaultKind::Critical, DosGeneralFailure};
            plan.criticalCode = k.code;
            plan.errorClass = k.errorClass;
            SetFaultPlan(plan);
            op.run(f);
            ClearFaultPlan();
            EXPECT_FALSE(EngineOk) << op.name;
            EXPECT_EQ(EngineError, k.result) << op.name;
            EXPECT_EQ(DosErrorCode, 0) << op.name;
            EXPECT_FALSE(DriveNotReady);
            EXPECT_FALSE(CriticalErrorSeen);
            EXPECT_EQ(f.handle, handle) << op.name;
            ResetStatus();
            if (f.handle >= 0) CloseDosFile(f);
        }
    }
}

// ReadDosAt and WriteDosAt as the steps they are made of: a seek, then exact transfers of at
// most 65520 bytes, each step stopping the rest when it fails.
void ReadAtBySteps(DosFile& f, int32_t position, int32_t count, uint8_t* buffer) {
    SeekDosFile(f, position);
    if (!EngineOk) return;
    while (uint32_t(count) > MaxDosTransfer) {
        ReadDosExact(f, buffer, uint16_t(MaxDosTransfer));
        if (!EngineOk) return;
        count -= int32_t(MaxDosTransfer);
        buffer += MaxDosTransfer;
    }
    ReadDosExact(f, buffer, uint16_t(count));
}
void WriteAtBySteps(DosFile& f, int32_t position, int32_t count, const uint8_t* buffer) {
    SeekDosFile(f, position);
    if (!EngineOk) return;
    while (uint32_t(count) > MaxDosTransfer) {
        WriteDosExact(f, buffer, uint16_t(MaxDosTransfer));
        if (!EngineOk) return;
        count -= int32_t(MaxDosTransfer);
        buffer += MaxDosTransfer;
    }
    WriteDosExact(f, buffer, uint16_t(count));
}

// Everything a positioned transfer leaves behind it.
struct TransferOutcome {
    bool ok;
    int16_t error;
    uint16_t dosCode, dosFunction;
    std::string dosFile;
    bool driveNotReady, criticalSeen;
    uint32_t position;
    int32_t handle;
    uint64_t hostCalls, faultHits;
    std::vector<uint8_t> buffer, file;
    bool operator==(const TransferOutcome&) const = default;
};

// Both transfers against their steps, in every state a caller may leave: a closed file, an
// earlier failure standing (a DOS error kept, or only the success flag down), a critical error
// waiting from a flush, a failing, short or critical host call, the end of the file, a zero
// count and transfers of more than one piece; buffered and not.
TEST_F(DosFileTest, PositionedTransfersActAsTheirSteps) {
    const std::vector<uint8_t> content = Pattern(70000);
    struct Setup {
        const char* name;
        bool closed = false;
        bool failedBefore = false;  // EngineOk false, DosErrorCode kept
        bool flagDown = false;      // EngineOk false only
        bool driveNotReady = false, criticalSeen = false;
        FaultKind fault = FaultKind::None;
    };
    const Setup setups[] = {
        {"sound"},
        {"closed file", true},
        {"an earlier DOS error standing", false, true},
        {"an earlier failure without a DOS error", false, false, true},
        {"drive not ready waiting", false, false, false, true},
        {"critical error waiting", false, false, false, false, true},
        {"failing host call", false, false, false, false, false, FaultKind::Fail},
        {"short host call", false, false, false, false, false, FaultKind::Short},
        {"critical host call", false, false, false, false, false, FaultKind::Critical},
    };
    struct Range {
        int32_t position, count;
    };
    const Range ranges[] = {{100, 128}, {0, 1},     {69990, 128}, {70000, 4},
                            {80000, 4}, {5, 0},     {69000, 0},   {1, 65520},
                            {0, 65521}, {3, 69997}, {0, 131100},  {1000, 2500}};
    for (bool buffered : {false, true}) {
        for (bool write : {false, true}) {
            for (const Setup& su : setups) {
                for (const Range& r : ranges) {
                    SCOPED_TRACE(std::string(buffered ? "buffered " : "") +
                                 (write ? "write, " : "read, ") + su.name + ", " +
                                 std::to_string(r.position) + " + " + std::to_string(r.count));
                    auto run = [&](bool bySteps) {
                        if (buffered) SetHostBuffering(true, 1u << 20);
                        WriteFileBytes("T.DAT", content);
                        DosFile f;
                        InitDosFile(f, "T.DAT");
                        ResetStatus();
                        if (!su.closed) OpenDosFile(f, false, false);
                        EXPECT_TRUE(EngineOk);
                        std::vector<uint8_t> buffer(size_t(r.count) + 1, 0x5A);
                        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] ^= uint8_t(i);
                        ResetStatus();
                        if (su.failedBefore) {
                            DosErrorCode = DosAccessDenied;
                            DosErrorFunction = DosFnOpen;
                            Fail(ErrDos);
                        }
                        if (su.flagDown) Fail(ErrShortRead);
                        DriveNotReady = su.driveNotReady;
                        CriticalErrorSeen = su.criticalSeen;
                        FaultPlan plan{write ? HostCall::Write : HostCall::Read, 1, false, su.fault,
                                       DosGeneralFailure};
                        if (su.fault != FaultKind::None) SetFaultPlan(plan);
                        const uint64_t calls = HostCallCount();
                        if (write) {
                            if (bySteps)
                                WriteAtBySteps(f, r.position, r.count, buffer.data());
                            else
                                WriteDosAt(f, r.position, r.count, buffer.data());
                        } else {
                            if (bySteps)
                                ReadAtBySteps(f, r.position, r.count, buffer.data());
                            else
                                ReadDosAt(f, r.position, r.count, buffer.data());
                        }
                        TransferOutcome o{EngineOk,
                                          EngineError,
                                          DosErrorCode,
                                          DosErrorFunction,
                                          DosErrorFile,
                                          DriveNotReady,
                                          CriticalErrorSeen,
                                          f.position,
                                          f.handle,
                                          HostCallCount() - calls,
                                          FaultHits(),
                                          buffer,
                                          {}};
                        ClearFaultPlan();
                        ResetStatus();
                        if (f.handle >= 0) CloseDosFile(f);
                        if (buffered) SetHostBuffering(false);
                        o.file = ReadFileBytes("T.DAT");
                        return o;
                    };
                    const TransferOutcome want = run(true);
                    const TransferOutcome got = run(false);
                    EXPECT_EQ(got.ok, want.ok);
                    EXPECT_EQ(got.error, want.error);
                    EXPECT_EQ(got.dosCode, want.dosCode);
                    EXPECT_EQ(got.dosFunction, want.dosFunction);
                    EXPECT_EQ(got.dosFile, want.dosFile);
                    EXPECT_EQ(got.driveNotReady, want.driveNotReady);
                    EXPECT_EQ(got.criticalSeen, want.criticalSeen);
                    EXPECT_EQ(got.position, want.position);
                    EXPECT_EQ(got.hostCalls, want.hostCalls);
                    EXPECT_EQ(got.faultHits, want.faultHits);
                    EXPECT_TRUE(got.buffer == want.buffer) << "buffer";
                    EXPECT_TRUE(got.file == want.file) << "file";
                }
            }
        }
    }
}

// The change count of a file moves with every call that may change its bytes, through its own
// handle or by naming files, and stays where it is while the file is only read.
TEST_F(DosFileTest, ChangeCountMovesWithEveryChangeAndNoRead) {
    WriteFileBytes("C.DAT", Pattern(3000));
    WriteFileBytes("O.DAT", Pattern(10));
    DosFile f = Open("C.DAT");
    DosFile other = Open("O.DAT");
    uint8_t buf[200] = {};
    struct Case {
        const char* name;
        bool changes;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"read at", false, [&] { ReadDosAt(f, 10, 100, buf); }},
        {"read of two pieces", false,
         [&] {
             std::vector<uint8_t> big(70000);
             ReadDosAt(f, 0, 70000, big.data());
             ResetStatus();  // the file is shorter: a short read changes nothing either
         }},
        {"seek and read", false,
         [&] {
             uint16_t got = 0;
             SeekDosFile(f, 5);
             ReadDosFile(f, buf, 50, got);
         }},
        {"size", false,
         [&] {
             int32_t size = 0;
             DosFileSize(f, size);
         }},
        {"write at", true, [&] { WriteDosAt(f, 100, 50, buf); }},
        {"write", true,
         [&] {
             SeekDosFile(f, 0);
             WriteDosExact(f, buf, 3);
         }},
        {"zero-byte write", true, [&] { WriteDosAt(f, 2500, 0, nullptr); }},
        {"zeros", true, [&] { ZeroDosFile(f, 0, 2048); }},
        {"a write to another file", false, [&] { WriteDosAt(other, 0, 4, buf); }},
        {"another file opened", true,
         [&] {
             DosFile g = Open("O.DAT");
             CloseDosFile(g);
         }},
        {"another file deleted", true,
         [&] {
             WriteFileBytes("D.DAT", Pattern(4));
             DosFile g;
             InitDosFile(g, "D.DAT");
             DeleteDosFile(g);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetStatus();
        const uint32_t before = DosFileChanges(f);
        c.run();
        EXPECT_TRUE(EngineOk) << EngineError;
        EXPECT_EQ(DosFileChanges(f) != before, c.changes);
    }
    CloseDosFile(f);
    CloseDosFile(other);
}

TEST_F(DosFileTest, FlushCommitsOrDuplicatesOrReopens) {
    WriteFileBytes("FL.DAT", Pattern(20));
    struct Case {
        const char* name;
        bool commit;
        FaultPlan plan;
        bool keepOpen;
        bool done;
        int16_t code;
        uint64_t calls;
    };
    const Case cases[] = {
        {"commit", true, {}, false, true, 0, 1},
        // Only a commit the file does not support falls back to duplicating the handle; a
        // commit that fails otherwise (an I/O error) may have lost written pages.
        {"commit not supported: duplicate",
         true,
         {HostCall::Commit, 1, false, FaultKind::Fail, DosInvalidFunction},
         true,
         true,
         0,
         3},
        {"commit fails with an I/O error",
         true,
         {HostCall::Commit, 1, false, FaultKind::Fail, DosGeneralFailure},
         true,
         true,
         ErrDos,
         1},
        {"commit refused", true, {HostCall::Commit, 1}, false, true, ErrDos, 1},
        {"no commit: duplicate", false, {}, true, true, 0, 2},
        {"no duplicate, keep open",
         false,
         {HostCall::Dup, 1, false, FaultKind::Fail, 4},
         true,
         false,
         ErrFlushFailed,
         1},
        {"no duplicate: reopen",
         false,
         {HostCall::Dup, 1, false, FaultKind::Fail, 4},
         false,
         false,
         0,
         3},
    };
    for (const Case& c : cases) {
        DosFile f = Open("FL.DAT");
        SeekDosFile(f, 12);
        CommitAvailable = c.commit;
        SetFaultPlan(c.plan);
        uint64_t before = HostCallCount();
        bool done = !c.done;
        FlushDosFile(f, done, c.keepOpen);
        EXPECT_EQ(HostCallCount() - before, c.calls) << c.name;
        ClearFaultPlan();
        EXPECT_EQ(done, c.done) << c.name;
        EXPECT_EQ(EngineError, c.code) << c.name;
        EXPECT_GE(f.handle, 0) << c.name;
        if (c.code == ErrFlushFailed) {
            EXPECT_EQ(DosErrorCode, 4);
            EXPECT_EQ(DosErrorFunction, DosFnDuplicate);
        }
        if (c.code == ErrDos) {
            EXPECT_EQ(DosErrorCode, c.plan.dosError) << c.name;
            EXPECT_EQ(DosErrorFunction, DosFnCommit) << c.name;
        }
        // A successful commit is the most recent DOS call.
        if (c.commit && c.plan.at == 0) {
            EXPECT_EQ(DosErrorFunction, DosFnCommit) << c.name;
        }
        // A reopened file has its pointer at 0; otherwise it stays where it was.
        EXPECT_EQ(f.position, (!c.done && c.code == 0) ? 0u : 12u) << c.name;
        ResetStatus();
        uint8_t b = 0;
        ReadDosExact(f, &b, 1);
        EXPECT_TRUE(EngineOk) << c.name;
        CloseDosFile(f);
        CommitAvailable = true;
    }
}

TEST_F(DosFileTest, FlushLeavesCriticalFlagsForTheNextCall) {
    WriteFileBytes("FC.DAT", Pattern(4));
    DosFile f = Open("FC.DAT");
    CommitAvailable = false;
    SetFaultPlan({HostCall::Dup, 1, false, FaultKind::Critical, DosDriveNotReady});
    bool done = true;
    FlushDosFile(f, done, true);
    ClearFaultPlan();
    EXPECT_FALSE(done);
    EXPECT_EQ(EngineError, ErrFlushFailed);
    EXPECT_TRUE(DriveNotReady);
    ResetStatus();
    DriveNotReady = true;
    SeekDosFile(f, 0);  // the next call of the layer reports the pending condition
    EXPECT_EQ(EngineError, ErrDriveNotReady);
    ResetStatus();
    CloseDosFile(f);
}

TEST_F(DosFileTest, PositionsBeyond32BitsAreRefused) {
    WriteFileBytes("P.DAT", Pattern(4));
    DosFile f = Open("P.DAT");
    uint8_t buf[8] = {};
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"seek negative", [&] { SeekDosFile(f, -1); }},
        {"read across 2^31", [&] { ReadDosAt(f, INT32_MAX - 2, 8, buf); }},
        {"write across 2^31", [&] { WriteDosAt(f, INT32_MAX, 1, buf); }},
        {"negative count", [&] { WriteDosAt(f, 0, -1, buf); }},
        {"zero across 2^31", [&] { ZeroDosFile(f, INT32_MAX - 1000, 2000); }},
    };
    for (const Case& c : cases) {
        ResetStatus();
        uint64_t before = HostCallCount();
        c.run();
        EXPECT_EQ(EngineError, ErrPositionRange) << c.name;
        EXPECT_EQ(HostCallCount(), before) << c.name;
    }
    ResetStatus();
    CloseDosFile(f);
    EXPECT_EQ(ReadFileBytes("P.DAT"), Pattern(4));
}

TEST_F(DosFileTest, CopyMovesTheWholeFileWithTheLargestBuffer) {
    struct Case {
        uint32_t freeHeap;
        size_t length;
        uint64_t reads;  // the last read answers 0 bytes
    };
    const Case cases[] = {
        {DefaultHeapBudget, 100000, 3},  // 63488-byte buffer
        {5000, 10000, 4},                // 4096-byte buffer
        {2048, 0, 1},
    };
    for (const Case& c : cases) {
        // Exactly `reads` reads: a plan on read reads + 1 hits nothing, one on read `reads`
        // hits it.
        for (uint64_t at : {c.reads + 1, c.reads}) {
            WriteFileBytes("SRC.DAT", Pattern(c.length));
            ResetStatus();
            SetHeapBudget(HeapUsed() + c.freeHeap);
            SetFaultPlan({HostCall::Read, at});
            CopyDosFile("SRC.DAT", "DST.DAT", true);
            uint64_t hits = FaultHits();
            ClearFaultPlan();
            SetHeapBudget(DefaultHeapBudget);
            if (at > c.reads) {
                EXPECT_TRUE(EngineOk) << c.length << " " << ResultMeaning(EngineError);
                EXPECT_EQ(hits, 0u) << c.length;
                EXPECT_FALSE(FileExists("SRC.DAT"));
                EXPECT_EQ(ReadFileBytes("DST.DAT"), Pattern(c.length));
            } else {
                EXPECT_EQ(hits, 1u) << c.length;
                EXPECT_EQ(EngineError, ErrDos) << c.length;
                EXPECT_TRUE(FileExists("SRC.DAT"));
            }
        }
    }
}

TEST_F(DosFileTest, CopyWithTooLittleHeapLeavesAnEmptyTarget) {
    WriteFileBytes("SRC.DAT", Pattern(5000));
    uint32_t used = HeapUsed();
    SetHeapBudget(used + 2047);
    CopyDosFile("SRC.DAT", "DST.DAT", true);
    SetHeapBudget(DefaultHeapBudget);
    EXPECT_FALSE(EngineOk);
    EXPECT_EQ(EngineError, ErrCopyNoHeap);
    EXPECT_EQ(FileSize("DST.DAT"), 0);
    EXPECT_EQ(ReadFileBytes("SRC.DAT"), Pattern(5000));
    EXPECT_EQ(HeapUsed(), used);
}

TEST_F(DosFileTest, CopyFailsCleanlyAtEveryHostCall) {
    const std::vector<uint8_t> source = Pattern(70000);
    WriteFileBytes("SRC.DAT", source);
    uint64_t before = HostCallCount();
    CopyDosFile("SRC.DAT", "DST.DAT", true);
    ASSERT_TRUE(EngineOk);
    uint64_t calls = HostCallCount() - before;
    // open, create, 3 reads, 2 writes, close, commit, close, directory commit, delete
    EXPECT_EQ(calls, 12u);
    uint32_t used = HeapUsed();
    for (bool persistent : {false, true}) {
        for (uint64_t at = 1; at <= calls; ++at) {
            WriteFileBytes("SRC.DAT", source);
            ::unlink("DST.DAT");
            ResetStatus();
            SetFaultPlan({HostCall::Any, at, persistent, FaultKind::Fail, DosAccessDenied});
            CopyDosFile("SRC.DAT", "DST.DAT", true);
            ClearFaultPlan();
            EXPECT_FALSE(EngineOk) << at;
            EXPECT_EQ(EngineError, ErrDos) << at;
            EXPECT_EQ(DosErrorCode, DosAccessDenied) << at;
            EXPECT_EQ(HeapUsed(), used) << at;
            // The source is never damaged, and kept unless the copy got to its delete.
            EXPECT_EQ(ReadFileBytes("SRC.DAT"), source) << at;
        }
    }
}

TEST_F(DosFileTest, ForceExtensionCases) {
    struct Case {
        const char* name;
        const char* extension;
        const char* result;
    };
    const Case cases[] = {
        {"ROMFILES", "DAT", "ROMFILES.DAT"},
        {"A.B\\ROMFILES", "DAT", "A.B\\ROMFILES.DAT"},
        {"X.OLD", "IX", "X.IX"},
        {"", "DAT", ".DAT"},
        {"ROM07\\ROMFILES.DAT", "SAV", "ROM07\\ROMFILES.SAV"},
        {"X.", "DIA", "X.DIA"},
        {"A.B.C", "MSG", "A.B.MSG"},
        // A slash separates directories as a backslash does.
        {"v1.2/A", "DAT", "v1.2/A.DAT"},
        {"v1.2/B.OLD", "IX", "v1.2/B.IX"},
        {"x/v1.2/A", "DIA", "x/v1.2/A.DIA"},
    };
    for (const Case& c : cases) {
        std::string result = "old";
        ForceExtension(result, c.name, c.extension);
        EXPECT_EQ(result, c.result) << c.name;
    }
    // Nothing is cut: a name too long for DOS stays too long, and InitDosFile marks it so
    // that every call with it is refused.
    std::string result;
    ForceExtension(result, std::string(63, 'N'), "DAT");
    EXPECT_EQ(result, std::string(63, 'N') + ".DAT");
    ForceExtension(result, std::string(70, 'N') + ".X", "DAT");
    EXPECT_EQ(result, std::string(70, 'N') + ".DAT");
}

// A name longer than 64 characters would be cut to another file's name: every call that
// names a file refuses it with 10015 and makes no host call, so the file that the cut name
// would hit is never touched.
TEST_F(DosFileTest, NamesTheCutWouldChangeAreRefused) {
    const std::string prefix(64, 'P');
    WriteFileBytes(prefix, {1, 2, 3});
    const std::string longName = prefix + "Q";
    const uint64_t calls = HostCallCount();
    const struct {
        const char* what;
        void (*call)(const std::string& name);
    } cases[] = {
        {"create",
         [](const std::string& n) {
             DosFile f;
             InitDosFile(f, n);
             CreateDosFile(f);
             EXPECT_EQ(f.handle, -1);
         }},
        {"open",
         [](const std::string& n) {
             DosFile f;
             InitDosFile(f, n);
             OpenDosFile(f, false, false);
             EXPECT_EQ(f.handle, -1);
         }},
        {"delete",
         [](const std::string& n) {
             DosFile f;
             InitDosFile(f, n);
             DeleteDosFile(f);
         }},
        {"rename from",
         [](const std::string& n) {
             DosFile f;
             InitDosFile(f, n);
             DosRenameFile(f, "OTHER");
         }},
        {"rename to",
         [](const std::string& n) {
             DosFile f;
             InitDosFile(f, n.substr(0, 64));
             DosRenameFile(f, n);
         }},
        {"copy from", [](const std::string& n) { CopyDosFile(n, "COPY", false); }},
        {"copy to", [](const std::string& n) { CopyDosFile(n.substr(0, 64), n, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetStatus();
        c.call(longName);
        EXPECT_FALSE(EngineOk);
        EXPECT_EQ(EngineError, ErrNameTooLong);
        EXPECT_STRNE(ResultMeaning(ErrNameTooLong), "");
    }
    ResetStatus();
    EXPECT_FALSE(DosNameExists(longName));
    EXPECT_TRUE(EngineOk);
    EXPECT_EQ(HostCallCount(), calls);
    EXPECT_EQ(ReadFileBytes(prefix), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(FileExists("OTHER"));
    EXPECT_FALSE(FileExists("COPY"));
    // Exactly 64 characters are a name like any other.
    DosFile f;
    InitDosFile(f, prefix);
    OpenDosFile(f, false, true);
    EXPECT_TRUE(EngineOk) << ResultMeaning(EngineError);
    CloseDosFile(f);
}

TEST_F(DosFileTest, SplitNamesCases) {
    struct Case {
        const char* text;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {"A ; B", "A", "B"},       {"A", "A", "A"}, {"A;B;C", "A", "B;C"},
        {" R O M ", "ROM", "ROM"}, {";B", "", "B"}, {"A;", "A", ""},
    };
    for (const Case& c : cases) {
        std::string first = "x", second = "y";
        SplitNames(c.text, first, second);
        EXPECT_EQ(first, c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
    std::string first, second;
    SplitNames(std::string(191, 'A') + ";B", first, second);
    EXPECT_EQ(first, std::string(191, 'A'));
    EXPECT_EQ(second, "");  // the text is cut to 192 characters before splitting
    std::string text = " a\tb  c ";
    RemoveBlanks(text);
    EXPECT_EQ(text, "a\tbc");  // only spaces go
}

}  // namespace
}  // namespace kevsan
