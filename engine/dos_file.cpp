// PLACEHOLDER: replaced by the real implementation.
#include "engine/dos_file.h"
#include "engine/status.h"

namespace kevsan {

void InitDosFile(DosFile& file, const std::string& name) { Fail(ErrDos); }
bool DosFileExists(DosFile& file) { Fail(ErrDos); return false; }
bool DosNameExists(const std::string& name) { Fail(ErrDos); return false; }
void CreateDosFile(DosFile& file) { Fail(ErrDos); }
void OpenDosFile(DosFile& file, bool shared, bool readOnly) { Fail(ErrDos); }
void CloseDosFile(DosFile& file) { Fail(ErrDos); }
void DeleteDosFile(DosFile& file) { Fail(ErrDos); }
void DosRenameFile(DosFile& file, const std::string& newName) { Fail(ErrDos); }
void SeekDosFile(DosFile& file, int32_t position) { Fail(ErrDos); }
void DosFileSize(DosFile& file, int32_t& size) { Fail(ErrDos); }
void ReadDosFile(DosFile& file, void* buffer, uint16_t count, uint16_t& got) { Fail(ErrDos); }
void ReadDosExact(DosFile& file, void* buffer, uint16_t count) { Fail(ErrDos); }
void WriteDosExact(DosFile& file, const void* buffer, uint16_t count) { Fail(ErrDos); }
void ReadDosAt(DosFile& file, int32_t position, int32_t count, void* buffer) { Fail(ErrDos); }
void WriteDosAt(DosFile& file, int32_t position, int32_t count, const void* buffer) { Fail(ErrDos); }
void ZeroDosFile(DosFile& file, int32_t position, int32_t count) { Fail(ErrDos); }
void FlushDosFile(DosFile& file, bool& done, bool keepOpen) { Fail(ErrDos); }
void CopyDosFile(const std::string& source, const std::string& target, bool deleteSource) { Fail(ErrDos); }
void RemoveBlanks(std::string& text) { Fail(ErrDos); }
void SplitNames(const std::string& text, std::string& first, std::string& second) { Fail(ErrDos); }
void ForceExtension(std::string& result, const std::string& name, const std::string& extension) { Fail(ErrDos); }

}  // namespace kevsan
