// PLACEHOLDER: replaced by the real implementation.
#include "screen/screen.h"

namespace kevsan {

bool CursorVisible = true;
void ScreenSetup() {}
void PutText(const std::string&, uint8_t, uint8_t, uint8_t) {}
void FillArea(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void DrawFrame(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void CastShadow(uint8_t, uint8_t, uint8_t, uint8_t) {}
void PushArea(uint8_t, uint8_t, uint8_t, uint8_t) {}
void PopArea(bool) {}
void OpenBox(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void OpenCentredBox(uint8_t, uint8_t, uint8_t) {}
void HideCursor() {}
void ShowCursor() {}
void RestoreCursor() {}
uint8_t SavedAreaCount() { return 0; }

}  // namespace kevsan
