// The DOS file layer on the host: each operation is at most a few host calls, recorded in the
// status values by one rule (DosErrorFunction before the call, CheckCriticalError after it,
// DosErrorCode and a per-function result code on failure). The DOS file pointer is emulated in
// DosFile.position, so a seek costs no host call and every transfer is one positioned call.
#include "engine/dos_file.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "engine/status.h"
#include "platform/heap.h"
#include "platform/host_file.h"
#include "platform/termination.h"

namespace kevsan {

namespace {

constexpr uint32_t ZeroPiece = 1024;
constexpr uint32_t CopyBufferMax = 63488;
constexpr uint32_t CopyBufferStep = 2048;
constexpr uint16_t DosShareDenyNone = 0x40;
constexpr uint16_t DosAccessReadWrite = 2;
constexpr int32_t PositionLimit = INT32_MAX;
constexpr uint16_t DosInvalidAccessCode = 12;

// DosFileChanges: writes counted per handle (handles sharing a count only change it more
// often), and every call that may change which bytes a handle reaches.
constexpr int ChangeCounts = 256;
uint32_t g_writesThrough[ChangeCounts] = {};
uint32_t g_filesChanged = 0;
inline void CountWrite(const DosFile& file) {
    ++g_writesThrough[uint32_t(file.handle) % ChangeCounts];
}

// Per-function mappings of a DOS error code to a result code.
int16_t MapCreate(uint16_t e) {
    return e == DosPathNotFound       ? ErrPathNotFoundOrDevice
           : e == DosTooManyOpenFiles ? ErrTooManyOpenFiles
                                      : ErrDos;
}
int16_t MapOpen(uint16_t e) {
    switch (e) {
        case DosFileNotFound:
        case DosPathNotFound:
            return ErrFileNotFound;
        case DosTooManyOpenFiles:
            return ErrTooManyOpenFiles;
        case DosInvalidAccessCode:
            return ErrInvalidAccess;
        default:
            return ErrDos;
    }
}
int16_t MapHandle(uint16_t e) {
    return e == DosInvalidHandle ? ErrInvalidHandle : ErrDos;
}
int16_t MapDelete(uint16_t e) {
    return (e == DosFileNotFound || e == DosPathNotFound) ? ErrFileNotFound : ErrDos;
}
int16_t MapRename(uint16_t e) {
    return (e == DosFileNotFound || e == DosPathNotFound) ? ErrFileNotFound
           : e == DosNotSameDevice                        ? ErrPathNotFoundOrDevice
                                                          : ErrDos;
}

// Step 1 of the recording rule; also the layer's safe point for a pending break. The name of
// the file goes with the function, by the same rule, so that a failure can say which file.
// A DosFile's name is a fixed array, zero past its end (InitDosFile), so it is copied whole:
// one fixed-size copy on every call instead of a bytewise copy and padding.
static_assert(sizeof DosErrorFile == sizeof DosFile::name);
void BeforeCall(uint16_t ax, const char (&name)[DosNameLength + 1]) {
    PollBreak();
    if (DosErrorCode == 0) {
        DosErrorFunction = ax;
        std::memcpy(DosErrorFile, name, sizeof DosErrorFile - 1);
        DosErrorFile[sizeof DosErrorFile - 1] = 0;
    }
}

// A call that concerns no one file (the write-back of every file's held bytes) names none.
void BeforeCall(uint16_t ax) {
    PollBreak();
    if (DosErrorCode == 0) {
        DosErrorFunction = ax;
        std::memset(DosErrorFile, 0, sizeof DosErrorFile);
    }
}

// Steps 2 and 3 of the recording rule. Answers whether the call succeeded and no critical
// error ended the step.
bool AfterCall(bool ok, uint16_t err, int16_t (*map)(uint16_t)) {
    if (CheckCriticalError()) return false;
    if (ok) return true;
    if (DosErrorCode == 0) DosErrorCode = err;
    Fail(map(err));
    return false;
}

// A DOS-level failure that needs no host call (a closed handle has no descriptor to pass).
bool ClosedHandle(const DosFile& file, uint16_t ax) {
    if (file.handle >= 0) return false;
    BeforeCall(ax, file.name);
    AfterCall(false, DosInvalidHandle, MapHandle);
    return true;
}

// Writes the host layer's cache holds reach the files before anything that must follow them (a
// close, size query, length change, rename, delete, create or open; a commit writes its own
// file's). A failure is recorded as the write's own.
bool WriteHeldBack() {
    if (!HostHoldsWrites()) return true;
    BeforeCall(DosFnWrite);
    uint16_t err = 0;
    HeldWrites result = HostWriteHeld(err);
    if (result == HeldWrites::Short) {
        if (CheckCriticalError()) return false;
        Fail(ErrShortWrite);  // disk full
        return false;
    }
    return AfterCall(result == HeldWrites::Written, err, MapHandle);
}

std::string Cut(const std::string& text, size_t length) {
    return text.size() > length ? text.substr(0, length) : text;
}

// A name that DOS would cut names another file: refused before any host call.
bool RefusedName(const DosFile& file) {
    if (!file.nameTooLong) return false;
    Fail(ErrNameTooLong);
    return true;
}

}  // namespace

void InitDosFile(DosFile& file, const std::string& name) {
    std::string cut = Cut(name, DosNameLength);
    std::memset(file.name, 0, sizeof file.name);
    std::memcpy(file.name, cut.data(), cut.size());
    file.nameTooLong = name.size() > size_t(DosNameLength);
    file.handle = -1;
    file.position = 0;
}

bool DosFileExists(DosFile& file) {
    if (file.nameTooLong) return false;  // no file has a name DOS cannot hold
    BeforeCall(DosFnGetAttributes, file.name);
    uint16_t err = 0;
    uint8_t attributes = 0;
    bool ok = HostAttributes(file.name, attributes, err);
    if (CheckCriticalError()) return false;
    if (!ok && DosErrorCode == 0) DosErrorCode = err;
    return ok;
}

bool DosNameExists(const std::string& name) {
    DosFile file;
    InitDosFile(file, name);
    return DosFileExists(file);
}

void CreateDosFile(DosFile& file) {
    ++g_filesChanged;
    if (RefusedName(file)) return;
    if (!WriteHeldBack()) return;
    BeforeCall(DosFnCreate, file.name);
    uint16_t err = 0;
    int fd = HostCreate(file.name, err);
    if (AfterCall(fd >= 0, err, MapCreate)) {
        HostBufferFile(fd);  // a created file is never one of a shared open
        file.handle = fd;
        file.position = 0;
    }
}

void OpenDosFile(DosFile& file, bool shared, bool readOnly) {
    ++g_filesChanged;
    if (RefusedName(file)) return;
    // The sharing mode holds between processes: compatibility mode unshared, deny-none shared.
    uint16_t ax = DosFnOpen | (readOnly ? 0 : DosAccessReadWrite) | (shared ? DosShareDenyNone : 0);
    if (!WriteHeldBack()) return;
    BeforeCall(ax, file.name);
    uint16_t err = 0;
    int fd =
        HostOpen(file.name, readOnly, err, shared ? ShareMode::DenyNone : ShareMode::Compatibility);
    if (AfterCall(fd >= 0, err, MapOpen)) {
        if (!shared) HostBufferFile(fd);  // other stations must see a shared file's writes
        file.handle = fd;
        file.position = 0;
    }
}

void CloseDosFile(DosFile& file) {
    ++g_filesChanged;
    if (ClosedHandle(file, DosFnClose)) return;
    // A failure to write what was held back is reported; the file is closed all the same.
    WriteHeldBack();
    BeforeCall(DosFnClose, file.name);
    uint16_t err = 0;
    bool ok = HostClose(file.handle, err);
    // A failing close keeps the handle: the file may still be open.
    if (AfterCall(ok, err, MapHandle)) {
        file.handle = -1;
        file.position = 0;
    }
}

void DeleteDosFile(DosFile& file) {
    ++g_filesChanged;
    if (RefusedName(file)) return;
    if (!WriteHeldBack()) return;
    BeforeCall(DosFnDelete, file.name);
    uint16_t err = 0;
    bool ok = HostDelete(file.name, err);
    AfterCall(ok, err, MapDelete);
}

void DosRenameFile(DosFile& file, const std::string& newName) {
    ++g_filesChanged;
    if (RefusedName(file)) return;
    if (newName.size() > size_t(DosNameLength)) {
        Fail(ErrNameTooLong);
        return;
    }
    if (!WriteHeldBack()) return;
    BeforeCall(DosFnRename, file.name);
    uint16_t err = 0;
    bool ok = HostRename(file.name, newName, err);
    AfterCall(ok, err, MapRename);
}

void SeekDosFile(DosFile& file, int32_t position) {
    if (ClosedHandle(file, DosFnSeek)) return;
    BeforeCall(DosFnSeek, file.name);
    if (CheckCriticalError()) return;
    if (position < 0) {
        // Positions are signed 32-bit; a negative one is never a place in a file.
        Fail(ErrPositionRange);
        return;
    }
    file.position = uint32_t(position);
}

void DosFileSize(DosFile& file, int32_t& size) {
    if (ClosedHandle(file, DosFnSeekEnd)) return;
    if (!WriteHeldBack()) return;
    BeforeCall(DosFnSeekEnd, file.name);
    uint16_t err = 0;
    uint32_t length = 0;
    bool ok = HostLength(file.handle, length, err);
    if (AfterCall(ok, err, MapHandle)) {
        assert(length <= uint32_t(PositionLimit));
        file.position = length;
        size = int32_t(length);
    }
}

void ReadDosFile(DosFile& file, void* buffer, uint16_t count, uint16_t& got) {
    if (ClosedHandle(file, DosFnRead)) return;
    if (uint64_t(file.position) + count > uint64_t(PositionLimit)) {
        Fail(ErrPositionRange);
        return;
    }
    // The host layer's cache answers a read as the file would after every write made.
    BeforeCall(DosFnRead, file.name);
    uint16_t err = 0;
    int32_t n = HostRead(file.handle, file.position, buffer, count, err);
    if (AfterCall(n >= 0, err, MapHandle)) {
        assert(n <= count);
        got = uint16_t(n);
        file.position += uint32_t(n);
    }
}

void ReadDosExact(DosFile& file, void* buffer, uint16_t count) {
    uint16_t got = 0;
    ReadDosFile(file, buffer, count, got);
    if (EngineOk && got < count) Fail(ErrShortRead);
}

void WriteDosExact(DosFile& file, const void* buffer, uint16_t count) {
    if (ClosedHandle(file, DosFnWrite)) return;
    if (uint64_t(file.position) + count > uint64_t(PositionLimit)) {
        Fail(ErrPositionRange);
        return;
    }
    BeforeCall(DosFnWrite, file.name);
    CountWrite(file);
    uint16_t err = 0;
    if (count == 0) {
        // The DOS rule: a zero-byte write sets the file's length to the file pointer.
        if (!WriteHeldBack()) return;
        bool ok = HostSetLength(file.handle, file.position, err);
        AfterCall(ok, err, MapHandle);
        return;
    }
    int32_t n = HostWrite(file.handle, file.position, buffer, count, err);
    if (!AfterCall(n >= 0, err, MapHandle)) return;
    file.position += uint32_t(n);
    if (n < count) Fail(ErrShortWrite);  // disk full
}

namespace {
// Refuses a transfer whose end would not fit in a signed 32-bit position.
bool TransferInRange(int32_t position, int32_t count) {
    if (position < 0 || count < 0 || int64_t(position) + count > PositionLimit) {
        Fail(ErrPositionRange);
        return false;
    }
    return true;
}

// A positioned transfer in range that is one DOS transfer on an open file, with no critical
// error waiting to be reported by the seek and no earlier failure standing (which stops the
// steps after the seek): its seek can neither fail nor be seen, so the transfer is made at
// once. Recorded, polled for a break, counted and fault-injected as the transfer of the
// seek-then-transfer steps, with the same codes.
bool OneTransfer(const DosFile& file, int32_t count) {
    return EngineOk && file.handle >= 0 && uint32_t(count) <= MaxDosTransfer && !DriveNotReady &&
           !CriticalErrorSeen;
}
}  // namespace

void ReadDosAt(DosFile& file, int32_t position, int32_t count, void* buffer) {
    int32_t got = 0;
    ReadDosAt(file, position, count, buffer, got);
}

void ReadDosAt(DosFile& file, int32_t position, int32_t count, void* buffer, int32_t& got) {
    got = 0;
    if (!TransferInRange(position, count)) return;
    if (OneTransfer(file, count)) {
        // The seek and the one exact read, recorded as the read alone: the seek's function
        // and name would be replaced by the read's before anyone could see them.
        BeforeCall(DosFnRead, file.name);
        file.position = uint32_t(position);
        uint16_t err = 0;
        const int32_t n = HostRead(file.handle, file.position, buffer, uint32_t(count), err);
        if (!AfterCall(n >= 0, err, MapHandle)) return;
        assert(n <= count);
        got = n;
        file.position += uint32_t(n);
        if (n < count) Fail(ErrShortRead);
        return;
    }
    SeekDosFile(file, position);
    if (!EngineOk) return;
    auto* p = static_cast<uint8_t*>(buffer);
    uint32_t remaining = uint32_t(count);
    // Exact transfers of at most MaxDosTransfer bytes each, as ReadDosExact makes them.
    for (;;) {
        const uint16_t piece = uint16_t(std::min(remaining, MaxDosTransfer));
        uint16_t moved = 0;
        ReadDosFile(file, p, piece, moved);
        if (!EngineOk) return;
        got += moved;
        if (moved < piece) {
            Fail(ErrShortRead);
            return;
        }
        remaining -= piece;
        if (remaining == 0) return;
        p += piece;
    }
}

void WriteDosAt(DosFile& file, int32_t position, int32_t count, const void* buffer) {
    if (!TransferInRange(position, count)) return;
    if (count > 0 && OneTransfer(file, count)) {
        // The seek and the one exact write, recorded as the write alone (see ReadDosAt). A
        // zero-byte write, which sets the file's length, takes the path of its steps.
        BeforeCall(DosFnWrite, file.name);
        CountWrite(file);
        file.position = uint32_t(position);
        uint16_t err = 0;
        const int32_t n = HostWrite(file.handle, file.position, buffer, uint32_t(count), err);
        if (!AfterCall(n >= 0, err, MapHandle)) return;
        file.position += uint32_t(n);
        if (n < count) Fail(ErrShortWrite);  // disk full
        return;
    }
    SeekDosFile(file, position);
    if (!EngineOk) return;
    auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t remaining = uint32_t(count);
    while (remaining > MaxDosTransfer) {
        WriteDosExact(file, p, uint16_t(MaxDosTransfer));
        if (!EngineOk) return;
        remaining -= MaxDosTransfer;
        p += MaxDosTransfer;
    }
    WriteDosExact(file, p, uint16_t(remaining));
}

void ZeroDosFile(DosFile& file, int32_t position, int32_t count) {
    if (!TransferInRange(position, count)) return;
    uint8_t zeros[ZeroPiece] = {};
    SeekDosFile(file, position);
    // Nothing to write: a zero-byte write here would cut the file at the position.
    if (count == 0) return;
    uint32_t remaining = uint32_t(count);
    while (EngineOk) {
        if (remaining > ZeroPiece) {
            WriteDosExact(file, zeros, uint16_t(ZeroPiece));
            remaining -= ZeroPiece;
        } else {
            WriteDosExact(file, zeros, uint16_t(remaining));
            break;
        }
    }
}

void WriteDosBehind(DosFile& file) {
    if (ClosedHandle(file, DosFnWrite)) return;
    BeforeCall(DosFnWrite, file.name);
    uint16_t err = 0;
    const HeldWrites result = HostWriteBehind(file.handle, err);
    if (result == HeldWrites::Short) {
        if (CheckCriticalError()) return;
        Fail(ErrShortWrite);  // disk full
        return;
    }
    AfterCall(result == HeldWrites::Written, err, MapHandle);
}

void FlushDosFile(DosFile& file, bool& done, bool keepOpen) {
    PollBreak();
    if (!WriteHeldBack()) {
        done = true;  // the file stays open
        return;
    }
    uint16_t err = 0;
    if (CommitAvailable) {
        BeforeCall(DosFnCommit, file.name);  // the most recent call
        if (HostCommit(file.handle, err)) {
            done = true;
            return;
        }
        // Only a file that cannot be committed falls back to duplication. After any other
        // failure (an I/O error) written pages may be lost: reporting success would let the
        // caller delete the only copy known to be on disk.
        if (err != DosInvalidFunction) {
            done = true;  // the file stays open
            if (DosErrorCode == 0) DosErrorCode = err;
            Fail(ErrDos);
            return;
        }
    }
    // The critical-error flags are left for the next call of this layer to report.
    if (DosErrorCode == 0) DosErrorFunction = DosFnDuplicate;
    err = 0;
    int dup = HostDup(file.handle, err);
    if (dup >= 0) {
        done = true;
        if (DosErrorCode == 0) DosErrorFunction = DosFnClose;
        uint16_t closeErr = 0;
        if (!HostClose(dup, closeErr)) {
            if (DosErrorCode == 0) DosErrorCode = closeErr;
            Fail(MapHandle(closeErr));
        }
        return;
    }
    done = false;
    if (keepOpen) {
        // Closing would drop the file's locks: refuse instead.
        if (DosErrorCode == 0) DosErrorCode = err;
        Fail(ErrFlushFailed);
        return;
    }
    CloseDosFile(file);
    if (EngineOk) OpenDosFile(file, false, false);
}

void CommitDosDirectory(const std::string& name) {
    if (!WriteHeldBack()) return;
    BeforeCall(DosFnCommit);
    uint16_t err = 0;
    bool ok = HostCommitDirectory(Cut(name, DosNameLength), err);
    AfterCall(ok, err, MapHandle);
}

void CopyDosFile(const std::string& source, const std::string& target, bool deleteSource) {
    DosFile from;
    DosFile to;
    InitDosFile(from, Cut(source, LongNameLength));
    InitDosFile(to, Cut(target, LongNameLength));
    if (RefusedName(from) || RefusedName(to)) return;  // before the source is opened
    uint8_t* buffer = nullptr;

    auto cleanUp = [&](int16_t code) {
        HeapFree(buffer);
        buffer = nullptr;
        if (from.handle >= 0) CloseDosFile(from);
        if (to.handle >= 0) CloseDosFile(to);
        Fail(code);
    };

    OpenDosFile(from, false, true);
    if (!EngineOk) return;
    CreateDosFile(to);
    if (!EngineOk) return cleanUp(EngineError);

    uint32_t largest = HeapLargestFree();
    if (largest < CopyBufferStep) return cleanUp(ErrCopyNoHeap);
    uint32_t size =
        largest >= CopyBufferMax ? CopyBufferMax : largest / CopyBufferStep * CopyBufferStep;
    buffer = static_cast<uint8_t*>(HeapAlloc(size));
    if (buffer == nullptr) return cleanUp(ErrCopyNoHeap);

    for (;;) {
        uint16_t got = 0;
        ReadDosFile(from, buffer, uint16_t(size), got);
        if (!EngineOk) return cleanUp(EngineError);
        if (got == 0) break;
        WriteDosExact(to, buffer, got);
        if (!EngineOk) return cleanUp(EngineError);
    }
    HeapFree(buffer);
    buffer = nullptr;
    CloseDosFile(from);
    if (!EngineOk) return cleanUp(EngineError);
    if (deleteSource) {
        // Once the source is gone the copy is the only one: its bytes, and below its name, are
        // made durable before the delete.
        BeforeCall(DosFnCommit);
        uint16_t err = 0;
        bool ok = HostCommit(to.handle, err);
        if (!AfterCall(ok, err, MapHandle)) return cleanUp(EngineError);
    }
    CloseDosFile(to);
    if (!EngineOk) return cleanUp(EngineError);
    if (!deleteSource) return;
    CommitDosDirectory(to.name);
    if (EngineOk) DeleteDosFile(from);
}

uint32_t DosFileChanges(const DosFile& file) {
    return g_writesThrough[uint32_t(file.handle) % ChangeCounts] + g_filesChanged;
}

void RemoveBlanks(std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text)
        if (c != ' ') kept.push_back(c);
    text = kept;
}

void SplitNames(const std::string& text, std::string& first, std::string& second) {
    std::string names = Cut(text, LongNameLength);
    RemoveBlanks(names);
    size_t semi = names.find(';');
    if (semi == std::string::npos) {
        first = names;
        second = names;
        return;
    }
    first = names.substr(0, semi);
    second = names.substr(semi + 1);
}

// Nothing is cut here: a result longer than a DOS name stays so, and InitDosFile marks it
// for refusal, where a cut would have named another file (or the same file for every
// extension). A dot followed by a directory separator, "\\" or "/", is no extension.
void ForceExtension(std::string& result, const std::string& name, const std::string& extension) {
    size_t dot = name.rfind('.');
    bool hasExtension =
        dot != std::string::npos && name.find_first_of("\\/", dot) == std::string::npos;
    result = hasExtension ? name.substr(0, dot + 1) + extension : name + "." + extension;
}

}  // namespace kevsan
