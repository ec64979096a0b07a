// The host file layer's own behaviour: rename never replaces, the errno mapping, the errors of
// real calls, and the fault plan (which call it hits, persistence, short and critical kinds).
#include "platform/host_file.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "testsupport/test_dir.h"

namespace kevsan {
namespace {

using test::FileExists;
using test::ReadFileBytes;
using test::TestDir;
using test::WriteFileBytes;

class HostFileTest : public ::testing::Test {
  protected:
    void SetUp() override { ClearFaultPlan(); }
    void TearDown() override {
        ClearFaultPlan();
        SetCriticalVector(DefaultCriticalHandler);
    }
    TestDir dir_;
};

TEST(DosErrorOfTest, MapsEachHostErrorToItsDosCode) {
    struct Case {
        int hostErrno;
        bool pathMissing;
        uint16_t dos;
    };
    const Case cases[] = {
        {ENOENT, false, 2}, {ENOENT, true, 3},  {ENOTDIR, false, 3},    {EMFILE, false, 4},
        {ENFILE, false, 4}, {EACCES, false, 5}, {EPERM, false, 5},      {EEXIST, false, 5},
        {EISDIR, false, 5}, {EBADF, false, 6},  {ENOMEM, false, 8},     {EXDEV, false, 17},
        {EROFS, false, 19}, {EIO, false, 31},   {ENOMEDIUM, false, 21}, {ENXIO, false, 21},
        {ENOTDIR, true, 3}, {ELOOP, false, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DosErrorOf(c.hostErrno, c.pathMissing), c.dos) << std::strerror(c.hostErrno);
}

TEST_F(HostFileTest, RenameNeverReplacesAnExistingTarget) {
    WriteFileBytes("ROMFILES.DAT", {1, 2, 3});
    WriteFileBytes("ROMFILES.SAV", {9});
    uint16_t err = 0;
    EXPECT_FALSE(HostRename("ROMFILES.DAT", "ROMFILES.SAV", err));
    EXPECT_EQ(err, DosAccessDenied);
    EXPECT_EQ(ReadFileBytes("ROMFILES.SAV"), std::vector<uint8_t>{9});
    EXPECT_EQ(ReadFileBytes("ROMFILES.DAT"), (std::vector<uint8_t>{1, 2, 3}));
    // A target that exists in another letter case is the same DOS name: refused too.
    err = 0;
    EXPECT_FALSE(HostRename("ROMFILES.DAT", "romfiles.sav", err));
    EXPECT_EQ(err, DosAccessDenied);
}

// A file created, or opened for writing in a sharing mode, is never reached through a symbolic
// link: the call fails and the file the link points to stays as it is. Reading follows links,
// and so does a file the program handles itself.
TEST_F(HostFileTest, WritesNeverGoThroughASymbolicLink) {
    WriteFileBytes("TARGET", {7, 7, 7});
    ASSERT_EQ(::symlink("TARGET", "LINK.MSG"), 0);
    struct Case {
        const char* what;
        int (*open)(uint16_t&);
        bool follows;
    };
    const Case cases[] = {
        {"create", [](uint16_t& e) { return HostCreate("LINK.MSG", e); }, false},
        {"create, no sharing mode",
         [](uint16_t& e) { return HostCreate("LINK.MSG", e, ShareMode::None); }, false},
        {"open for writing, compatibility mode",
         [](uint16_t& e) { return HostOpen("LINK.MSG", false, e, ShareMode::Compatibility); },
         false},
        {"open for writing, deny none",
         [](uint16_t& e) { return HostOpen("LINK.MSG", false, e, ShareMode::DenyNone); }, false},
        {"open for reading", [](uint16_t& e) { return HostOpen("LINK.MSG", true, e); }, true},
        {"open for writing, no sharing mode",
         [](uint16_t& e) { return HostOpen("LINK.MSG", false, e); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t err = 0;
        int fd = c.open(err);
        EXPECT_EQ(fd >= 0, c.follows);
        if (fd >= 0) {
            EXPECT_TRUE(HostClose(fd, err));
        } else {
            EXPECT_EQ(err, DosAccessDenied);
        }
        EXPECT_EQ(ReadFileBytes("TARGET"), (std::vector<uint8_t>{7, 7, 7}));
    }
    EXPECT_TRUE(HostIsLink("LINK.MSG"));
    EXPECT_FALSE(HostIsLink("TARGET"));
    EXPECT_FALSE(HostIsLink("MISSING"));
}

// Within one process, opens never conflict, whatever their modes, and closing one of two opens
// of a file keeps the other's mode in force (the lock is not tied to the descriptor closed).
TEST_F(HostFileTest, OpensOfOneProcessShareTheFile) {
    WriteFileBytes("F.DAT", {1});
    uint16_t err = 0;
    int a = HostOpen("F.DAT", false, err, ShareMode::Compatibility);
    int b = HostOpen("F.DAT", true, err, ShareMode::DenyNone);
    int c = HostOpen("F.DAT", false, err, ShareMode::Compatibility);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(HostClose(a, err));
    // The rename of a file only this process has open goes ahead.
    EXPECT_TRUE(HostRename("F.DAT", "G.DAT", err)) << err;
    EXPECT_TRUE(HostClose(b, err));
    EXPECT_TRUE(HostClose(c, err));
}

TEST_F(HostFileTest, RenameFindsTheSourceWhateverItsCase) {
    ASSERT_EQ(::mkdir("rom07", 0755), 0);
    WriteFileBytes("rom07/romfiles.dat", {4, 5});
    uint16_t err = 0;
    ASSERT_TRUE(HostRename("ROM07\\ROMFILES.DAT", "ROM07\\ROMFILES.SAV", err)) << err;
    EXPECT_FALSE(FileExists("rom07/romfiles.dat"));
    EXPECT_EQ(ReadFileBytes("rom07/ROMFILES.SAV"), (std::vector<uint8_t>{4, 5}));
}

TEST_F(HostFileTest, RealCallsReportDosErrors) {
    ASSERT_EQ(::mkdir("SUB", 0755), 0);
    uint16_t err = 0;
    EXPECT_EQ(HostOpen("MISSING.DAT", true, err), -1);
    EXPECT_EQ(err, DosFileNotFound);
    EXPECT_EQ(HostOpen("NODIR\\MISSING.DAT", true, err), -1);
    EXPECT_EQ(err, DosPathNotFound);
    EXPECT_EQ(HostOpen("SUB", false, err), -1);
    EXPECT_EQ(err, DosAccessDenied);
    EXPECT_EQ(HostCreate("NODIR\\NEW.DAT", err), -1);
    EXPECT_EQ(err, DosPathNotFound);
    EXPECT_FALSE(HostRename("MISSING.DAT", "OTHER.DAT", err));
    EXPECT_EQ(err, DosFileNotFound);
    EXPECT_FALSE(HostDelete("MISSING.DAT", err));
    EXPECT_EQ(err, DosFileNotFound);
    EXPECT_FALSE(HostClose(-1, err));
    EXPECT_EQ(err, DosInvalidHandle);
    uint8_t attributes = 0;
    ASSERT_TRUE(HostAttributes("sub", attributes, err));
    EXPECT_EQ(attributes, AttrDirectory);
}

// The free space of the disk that holds a file's directory: what statvfs gives an unprivileged
// writer there, and it shrinks by what a file takes; a missing directory and an injected fault
// fail with their DOS codes, each query counted.
TEST_F(HostFileTest, FreeBytesAreTheDisksRoomForTheNamedFile) {
    ASSERT_EQ(::mkdir("SUB", 0755), 0);
    // What a file takes shows only on a disk nobody else writes meanwhile: a small tmpfs of the
    // test's own (mounting needs root; elsewhere the answer is only compared with statvfs's,
    // a few MiB either way, since other processes share the disk).
    struct OwnDisk {
        bool mounted = ::geteuid() == 0 && ::mount("tmpfs", "SUB", "tmpfs", 0, "size=32m") == 0;
        ~OwnDisk() {
            if (mounted) ::umount2("SUB", MNT_DETACH);
        }
    } disk;
    ResetHostCallCount();
    uint16_t err = 0;
    uint64_t before = 0;
    ASSERT_TRUE(HostFreeBytes("SUB\\ROMFILES.IX", before, err));
    struct statvfs vfs;
    ASSERT_EQ(::statvfs("SUB", &vfs), 0);
    const uint64_t expected = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t slack = disk.mounted ? 0 : uint64_t(64) << 20;
    EXPECT_LE(before > expected ? before - expected : expected - before, slack);
    const std::vector<uint8_t> bytes(8u << 20, 0x5a);
    WriteFileBytes("SUB/BIG.DAT", bytes);
    uint64_t after = 0;
    ASSERT_TRUE(HostFreeBytes("SUB\\BIG.DAT", after, err));
    if (disk.mounted) {
        EXPECT_LE(after + bytes.size(), before) << "an 8 MiB file took no room";
    } else {
        std::printf(
            "[ free space ] no disk of the test's own (needs root): the room the file "
            "takes is not checked\n");
    }
    EXPECT_FALSE(HostFreeBytes("NODIR\\ROMFILES.IX", after, err));
    EXPECT_EQ(err, DosPathNotFound);
    EXPECT_EQ(HostCallCount(HostCall::FreeSpace), 3u);

    struct Case {
        FaultPlan plan;
        uint16_t dosError;
    };
    FaultPlan failing;
    failing.freeSpaceFails = true;
    failing.dosError = DosGeneralFailure;
    const Case cases[] = {
        {FaultPlan{HostCall::FreeSpace, 1, false, FaultKind::Fail, DosDriveNotReady},
         DosDriveNotReady},
        {failing, DosGeneralFailure},
    };
    for (const Case& c : cases) {
        SetFaultPlan(c.plan);
        err = 0;
        uint64_t got = 7;
        EXPECT_FALSE(HostFreeBytes("SUB\\ROMFILES.IX", got, err));
        EXPECT_EQ(err, c.dosError);
        EXPECT_EQ(got, 7u);
        ClearFaultPlan();
    }
    EXPECT_EQ(HostCallCount(HostCall::FreeSpace), 5u);
}

TEST_F(HostFileTest, ByteRangeLocksConflictBetweenTwoOpensOfOneProcess) {
    WriteFileBytes("LOCKED.DAT", std::vector<uint8_t>(64, 0));
    uint16_t err = 0;
    int a = HostOpen("LOCKED.DAT", false, err);
    int b = HostOpen("LOCKED.DAT", false, err);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_TRUE(HostLockRegion(a, 10, 5, err));
    EXPECT_FALSE(HostLockRegion(b, 12, 1, err));
    EXPECT_EQ(err, DosLockViolation);
    EXPECT_TRUE(HostLockRegion(b, 15, 5, err));  // next to it, not over it
    ASSERT_TRUE(HostUnlockRegion(a, 10, 5, err));
    EXPECT_TRUE(HostLockRegion(b, 12, 1, err));
    EXPECT_TRUE(HostClose(a, err));
    EXPECT_TRUE(HostClose(b, err));
}

// Writes one byte per call and answers what each call did: true when it moved the byte.
std::vector<bool> WriteSeveral(int fd, int count) {
    std::vector<bool> done;
    for (int i = 0; i < count; ++i) {
        uint16_t err = 0;
        uint8_t byte = uint8_t(i);
        done.push_back(HostWrite(fd, uint32_t(i), &byte, 1, err) == 1);
    }
    return done;
}

TEST_F(HostFileTest, CallsAreCountedByKind) {
    ResetHostCallCount();
    uint16_t err = 0;
    int fd = HostCreate("K.DAT", err);
    ASSERT_GE(fd, 0);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(HostWrite(fd, 0, bytes, 8, err), 8);
    ASSERT_EQ(HostWrite(fd, 8, bytes, 8, err), 8);
    FaultPlan plan;
    plan.call = HostCall::Read;
    plan.at = 1;
    plan.dosError = DosGeneralFailure;
    SetFaultPlan(plan);
    EXPECT_EQ(HostRead(fd, 0, bytes, 8, err), -1);  // a failed call is counted as well
    ClearFaultPlan();
    ASSERT_EQ(HostRead(fd, 0, bytes, 8, err), 8);
    ASSERT_TRUE(HostClose(fd, err));

    const struct {
        HostCall kind;
        uint64_t count;
    } expected[] = {{HostCall::Create, 1}, {HostCall::Write, 2}, {HostCall::Read, 2},
                    {HostCall::Close, 1},  {HostCall::Open, 0},  {HostCall::Commit, 0}};
    for (const auto& e : expected) EXPECT_EQ(HostCallCount(e.kind), e.count) << int(e.kind);
    EXPECT_EQ(HostCallCount(HostCall::Any), HostCallCount());
    EXPECT_EQ(HostCallCount(), 6u);
    ResetHostCallCount();
    EXPECT_EQ(HostCallCount(HostCall::Write), 0u);
    EXPECT_EQ(HostCallCount(), 0u);
}

TEST_F(HostFileTest, FaultPlanHitsOnlyTheChosenCall) {
    uint16_t err = 0;
    int fd = HostCreate("F.DAT", err);
    ASSERT_GE(fd, 0);
    FaultPlan plan;
    plan.call = HostCall::Write;
    plan.at = 2;
    plan.dosError = DosGeneralFailure;
    SetFaultPlan(plan);
    uint8_t buf[4];
    EXPECT_EQ(HostRead(fd, 0, buf, 4, err), 0);  // reads are not counted by a write plan
    uint64_t before = HostCallCount();
    EXPECT_EQ(WriteSeveral(fd, 4), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(HostCallCount() - before, 4u);  // the failed call is counted too
    EXPECT_EQ(FaultHits(), 1u);

    SetFaultPlan(plan);  // restarts the plan's count
    uint8_t byte = 7;
    EXPECT_EQ(HostWrite(fd, 0, &byte, 1, err), 1);
    EXPECT_EQ(HostWrite(fd, 0, &byte, 1, err), -1);
    EXPECT_EQ(err, DosGeneralFailure);
    ClearFaultPlan();
    EXPECT_TRUE(HostClose(fd, err));
}

TEST_F(HostFileTest, FaultPlanOnAnyCallCountsEveryKind) {
    WriteFileBytes("F.DAT", {1, 2, 3});
    FaultPlan plan;
    plan.call = HostCall::Any;
    plan.at = 3;
    plan.dosError = DosWriteProtected;
    SetFaultPlan(plan);
    uint16_t err = 0;
    int fd = HostOpen("F.DAT", false, err);  // 1
    ASSERT_GE(fd, 0);
    uint32_t length = 0;
    EXPECT_TRUE(HostLength(fd, length, err));  // 2
    EXPECT_FALSE(HostCommit(fd, err));         // 3: hit
    EXPECT_EQ(err, DosWriteProtected);
    EXPECT_TRUE(HostClose(fd, err));  // 4
    EXPECT_EQ(FaultHits(), 1u);
}

TEST_F(HostFileTest, PersistentFaultHitsEveryCallFromItsPlace) {
    uint16_t err = 0;
    int fd = HostCreate("F.DAT", err);
    ASSERT_GE(fd, 0);
    FaultPlan plan;
    plan.call = HostCall::Write;
    plan.at = 2;
    plan.persistent = true;
    SetFaultPlan(plan);
    EXPECT_EQ(WriteSeveral(fd, 5), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(FaultHits(), 4u);
    ClearFaultPlan();
    EXPECT_EQ(WriteSeveral(fd, 1), std::vector<bool>{true});
    EXPECT_TRUE(HostClose(fd, err));
}

TEST_F(HostFileTest, ShortFaultMovesHalfTheBytes) {
    WriteFileBytes("F.DAT", {1, 2, 3, 4, 5, 6, 7, 8});
    uint16_t err = 0;
    int fd = HostOpen("F.DAT", false, err);
    ASSERT_GE(fd, 0);
    FaultPlan plan;
    plan.call = HostCall::Any;
    plan.at = 1;
    plan.persistent = true;
    plan.kind = FaultKind::Short;
    SetFaultPlan(plan);
    uint8_t buf[8] = {};
    EXPECT_EQ(HostRead(fd, 0, buf, 8, err), 4);
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(buf[4], 0);
    const uint8_t data[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(HostWrite(fd, 0, data, 6, err), 3);
    // Calls that move no bytes fail instead.
    err = 0;
    EXPECT_FALSE(HostCommit(fd, err));
    EXPECT_EQ(err, DosAccessDenied);
    ClearFaultPlan();
    EXPECT_TRUE(HostClose(fd, err));
    EXPECT_EQ(ReadFileBytes("F.DAT"), (std::vector<uint8_t>{9, 9, 9, 4, 5, 6, 7, 8}));
}

uint8_t g_seenCode = 0;
uint8_t g_seenClass = 0;
int g_criticalCalls = 0;
uint8_t RecordCritical(uint8_t code, uint8_t errorClass) {
    g_seenCode = code;
    g_seenClass = errorClass;
    ++g_criticalCalls;
    return CriticalFail;
}

TEST_F(HostFileTest, CriticalFaultRaisesTheInstalledHandlerThenFails) {
    g_criticalCalls = 0;
    SetCriticalVector(RecordCritical);
    EXPECT_EQ(GetCriticalVector(), &RecordCritical);
    FaultPlan plan;
    plan.call = HostCall::Open;
    plan.at = 1;
    plan.kind = FaultKind::Critical;
    plan.dosError = DosLockViolation;
    plan.criticalCode = 9;
    plan.errorClass = ErrorClassLocked;
    SetFaultPlan(plan);
    WriteFileBytes("F.DAT", {1});
    uint16_t err = 0;
    EXPECT_EQ(HostOpen("F.DAT", true, err), -1);
    EXPECT_EQ(err, DosLockViolation);
    EXPECT_EQ(g_criticalCalls, 1);
    EXPECT_EQ(g_seenCode, 9);
    EXPECT_EQ(g_seenClass, ErrorClassLocked);
    int fd = HostOpen("F.DAT", true, err);  // the plan hit call 1 only
    EXPECT_GE(fd, 0);
    EXPECT_EQ(g_criticalCalls, 1);
    EXPECT_TRUE(HostClose(fd, err));
    SetCriticalVector(nullptr);  // back to the handler that stands for DOS
    EXPECT_EQ(GetCriticalVector(), &DefaultCriticalHandler);
}

}  // namespace
}  // namespace kevsan
