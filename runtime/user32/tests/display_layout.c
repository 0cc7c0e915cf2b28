/* Layouts and numbers of the display-settings records and the GDI answers,
 * as mingw-w64's headers define them. Compiled to assembly with
 * i686-w64-mingw32-gcc -S; the tests read each value back from the ".long"
 * after its label, so nothing here ever runs. */
#include <stddef.h>
#include <windows.h>
#define S(T) int size_##T = sizeof(T);
#define O(T, f) int off_##T##__##f = offsetof(T, f);
#define K(c) int k_##c = c;
S(DEVMODEA) O(DEVMODEA, dmDeviceName) O(DEVMODEA, dmSpecVersion) O(DEVMODEA, dmSize) O(DEVMODEA, dmFields)
O(DEVMODEA, dmBitsPerPel) O(DEVMODEA, dmPelsWidth) O(DEVMODEA, dmPelsHeight) O(DEVMODEA, dmDisplayFrequency)
S(DISPLAY_DEVICEA) O(DISPLAY_DEVICEA, DeviceName) O(DISPLAY_DEVICEA, DeviceString) O(DISPLAY_DEVICEA, StateFlags)
K(DM_BITSPERPEL) K(DM_PELSWIDTH) K(DM_PELSHEIGHT) K(DM_DISPLAYFREQUENCY) K(DM_SPECVERSION)
K(ENUM_CURRENT_SETTINGS) K(ENUM_REGISTRY_SETTINGS) K(CDS_TEST) K(CDS_FULLSCREEN) K(CDS_UPDATEREGISTRY)
K(DISP_CHANGE_SUCCESSFUL) K(DISP_CHANGE_BADMODE) K(DISP_CHANGE_BADPARAM)
K(DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) K(DISPLAY_DEVICE_PRIMARY_DEVICE)
S(TEXTMETRICA) O(TEXTMETRICA, tmHeight) O(TEXTMETRICA, tmAscent) O(TEXTMETRICA, tmDescent) O(TEXTMETRICA, tmAveCharWidth)
O(TEXTMETRICA, tmMaxCharWidth) O(TEXTMETRICA, tmWeight) O(TEXTMETRICA, tmDigitizedAspectX) O(TEXTMETRICA, tmDigitizedAspectY)
O(TEXTMETRICA, tmFirstChar) O(TEXTMETRICA, tmLastChar) O(TEXTMETRICA, tmDefaultChar) O(TEXTMETRICA, tmBreakChar)
O(TEXTMETRICA, tmPitchAndFamily)
K(HORZSIZE) K(VERTSIZE) K(HORZRES) K(VERTRES) K(BITSPIXEL) K(PLANES) K(NUMCOLORS) K(RASTERCAPS) K(LOGPIXELSX) K(LOGPIXELSY) K(VREFRESH)
K(WHITE_BRUSH) K(LTGRAY_BRUSH) K(GRAY_BRUSH) K(DKGRAY_BRUSH) K(BLACK_BRUSH) K(NULL_BRUSH) K(CLR_INVALID) K(WM_ERASEBKGND)
K(ERROR_INVALID_WINDOW_HANDLE) K(ERROR_INVALID_PARAMETER) K(SM_CXSCREEN) K(SM_CYSCREEN)
