/* Layouts and numbers of the winmm structures and constants the emulated
 * multimedia timers and wave output read, write and return, as mingw-w64's
 * headers define them. Compiled to assembly with i686-w64-mingw32-gcc -S;
 * the tests read each value back from the ".long" after its label, so
 * nothing here ever runs. */
#include <stddef.h>
#include <windows.h>
#include <mmsystem.h>

#define S(T) int size_##T = sizeof(T);
#define O(T, f) int off_##T##__##f = offsetof(T, f);
#define K(c) int k_##c = c;

S(WAVEHDR)
O(WAVEHDR, lpData) O(WAVEHDR, dwBufferLength) O(WAVEHDR, dwBytesRecorded) O(WAVEHDR, dwUser)
O(WAVEHDR, dwFlags) O(WAVEHDR, dwLoops) O(WAVEHDR, lpNext) O(WAVEHDR, reserved)

S(WAVEFORMATEX)
O(WAVEFORMATEX, wFormatTag) O(WAVEFORMATEX, nChannels) O(WAVEFORMATEX, nSamplesPerSec)
O(WAVEFORMATEX, nAvgBytesPerSec) O(WAVEFORMATEX, nBlockAlign) O(WAVEFORMATEX, wBitsPerSample)
O(WAVEFORMATEX, cbSize)

S(WAVEOUTCAPSA)
O(WAVEOUTCAPSA, wMid) O(WAVEOUTCAPSA, wPid) O(WAVEOUTCAPSA, vDriverVersion) O(WAVEOUTCAPSA, szPname)
O(WAVEOUTCAPSA, dwFormats) O(WAVEOUTCAPSA, wChannels) O(WAVEOUTCAPSA, wReserved1) O(WAVEOUTCAPSA, dwSupport)

K(MMSYSERR_NOERROR) K(MMSYSERR_BADDEVICEID) K(MMSYSERR_INVALHANDLE) K(MMSYSERR_INVALPARAM)
K(WAVERR_BADFORMAT) K(WAVERR_STILLPLAYING) K(WAVERR_UNPREPARED)
K(WOM_OPEN) K(WOM_CLOSE) K(WOM_DONE)
K(WAVE_FORMAT_QUERY) K(WAVE_ALLOWSYNC) K(WAVE_MAPPED) K(WAVE_MAPPER) K(WAVE_FORMAT_PCM)
K(CALLBACK_NULL) K(CALLBACK_WINDOW) K(CALLBACK_THREAD) K(CALLBACK_FUNCTION) K(CALLBACK_EVENT) K(CALLBACK_TYPEMASK)
K(WHDR_DONE) K(WHDR_PREPARED) K(WHDR_BEGINLOOP) K(WHDR_ENDLOOP) K(WHDR_INQUEUE)
K(WAVE_FORMAT_1M08) K(WAVE_FORMAT_96S16)
K(TIME_ONESHOT) K(TIME_PERIODIC) K(TIME_CALLBACK_FUNCTION) K(TIME_CALLBACK_EVENT_SET)
K(TIME_CALLBACK_EVENT_PULSE) K(TIME_KILL_SYNCHRONOUS)
