/* The services test guest: its own resources and version block (built in by
 * windres), the registry, a special folder, ole32's GUID functions and a COM
 * object implemented by the host (comhost.dll), called through its vtable. */
#include "w32_guest.h"

#include <shlobj.h>

typedef struct ICounter ICounter;
/* Calls go through these pointers by position, so the slot order and the __stdcall convention are
   a binary contract with the DLL. The three IUnknown methods come first, as COM requires; moving
   or inserting a member would send every later call to the wrong function. */
typedef struct {
  HRESULT(__stdcall *QueryInterface)(ICounter *, const GUID *, void **);
  ULONG(__stdcall *AddRef)(ICounter *);
  ULONG(__stdcall *Release)(ICounter *);
  LONG(__stdcall *Add)(ICounter *, LONG);
  LONG(__stdcall *Get)(ICounter *);
} ICounterVtbl;
struct ICounter {
  const ICounterVtbl *lpVtbl;
};
__declspec(dllimport) HRESULT __stdcall CreateCounter(ICounter **out);
__declspec(dllimport) LONG __stdcall CountersAlive(void);

/* In text form this is {6B29FC40-CA47-1067-B31D-00DD010662DA}: 38 characters, 39 with the
   terminator. */
static const GUID kIidCounter = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
/* Stands for an identifier nobody knows, both as a class in shell_and_guids and as an interface in
   com_object. */
static const GUID kIidOther = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};

static int types_seen;
/* Returning FALSE ends the enumeration, so a param that does not arrive as the 7 given to
   EnumResourceTypesA would stop it after the first type, with types_seen at 1. */
static BOOL CALLBACK count_type(HMODULE module, LPSTR type, LONG_PTR param) {
  (void)module;
  types_seen++;
  /* A type is either a small integer stored in the pointer or a real string; only the string may
     be dereferenced. */
  if (!IS_INTRESOURCE(type)) {
    w32_puts("named type ");
    w32_puts(type);
    w32_puts("\n");
  }
  return param == 7;
}

/* n bytes of a resource from offset skip (0: up to its NUL). */
static void resource_text(const char *what, HRSRC r, unsigned skip, unsigned n) {
  w32_puts(what);
  w32_puts("=");
  if (!r) {
    w32_puts("(none)");
  } else {
    const char *p = (const char *)LockResource(LoadResource(0, r)) + skip;
    w32_write(p, n ? n : w32_len(p));
  }
  w32_puts("\n");
}

static void resources(void) {
  /* Without a language: the first one present (German). */
  resource_text("rcdata", FindResourceA(0, MAKEINTRESOURCE(7), RT_RCDATA), 2, 13);
  /* FindResourceExA takes the type before the name, the reverse of FindResourceA. */
  resource_text("rcdata_en",
                FindResourceExA(0, RT_RCDATA, MAKEINTRESOURCE(7), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), 4, 11);
  resource_text("menu", FindResourceA(0, "mymenu", "MenuFile"), 0, 0);
  resource_text("menu_en", FindResourceExA(0, "MENUFILE", "MyMenu", MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), 0, 0);
  w32_kv("missing", (long)(FindResourceA(0, MAKEINTRESOURCE(99), RT_DIALOG) != 0));
  w32_kv("missing_error", (long)w32_last_error());
  w32_kv("enum", EnumResourceTypesA(0, count_type, 7));
  w32_kv("types", types_seen);

  /* Starts nonzero so that the printed handle shows whether the call stored its 0. */
  DWORD zero = 5;
  DWORD size = GetFileVersionInfoSizeA("C:\\Games\\w32svc\\W32SVC.EXE", &zero);
  w32_kv("version_size", (long)size);
  w32_kv("version_handle", (long)zero);
  /* VerQueryValueA hands back pointers into this block, not copies, so value and fixed are good
     only while it keeps its contents. */
  static char block[4096];
  w32_kv("version_info", GetFileVersionInfoA("w32svc.exe", 0, sizeof block, block));
  void *value = 0;
  UINT length = 0;
  w32_kv("file_version_query", VerQueryValueA(block, "\\StringFileInfo\\040904B0\\FileVersion", &value, &length));
  w32_puts("file_version=");
  w32_puts((const char *)value);
  w32_puts("\n");
  w32_kv("file_version_length", (long)length);
  VS_FIXEDFILEINFO *fixed = 0;
  w32_kv("fixed_query", VerQueryValueA(block, "\\", (void **)&fixed, &length));
  w32_kv("fixed_length", (long)length);
  /* Each half packs two 16-bit numbers, the high word first: a version starting 1.2 gives
     0x00010002, printed as 65538. */
  w32_kv("fixed_ms", (long)fixed->dwFileVersionMS);
  w32_kv("fixed_ls", (long)fixed->dwFileVersionLS);
  w32_kv("missing_query", VerQueryValueA(block, "\\StringFileInfo\\040904b0\\Nothing", &value, &length));
  w32_kv("other_file", (long)GetFileVersionInfoSizeA("kernel32.dll", 0));
  w32_kv("other_file_error", (long)w32_last_error());
}

static void registry(void) {
  HKEY key = 0, again = 0;
  DWORD disposition = 0;
  w32_kv("create", RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Talvo\\Svc", 0, 0, 0, KEY_ALL_ACCESS, 0, &key,
                                   &disposition));
  /* 1 means the key was created, 2 that it already existed, so the line depends on what the
     registry held before the run. */
  w32_kv("disposition", (long)disposition);
  DWORD v = 42, type = 0, got = 0, cb = sizeof got;
  w32_kv("set", RegSetValueExA(key, "Count", 0, REG_DWORD, (const BYTE *)&v, sizeof v));
  /* Another case and a trailing backslash must still reach the key made above. */
  w32_kv("open", RegOpenKeyExA(HKEY_CURRENT_USER, "software\\talvo\\svc\\", 0, KEY_READ, &again));
  w32_kv("query", RegQueryValueExA(again, "COUNT", 0, &type, (BYTE *)&got, &cb));
  w32_kv("type", (long)type);
  w32_kv("value", (long)got);
  w32_kv("open_missing", RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Nothing", 0, KEY_READ, &again));
  w32_kv("close", RegCloseKey(key));
  char user[16];
  DWORD n = sizeof user;
  w32_kv("user_ok", GetUserNameA(user, &n));
  w32_puts("user=");
  w32_puts(user);
  w32_puts("\n");
}

static void shell_and_guids(void) {
  char path[MAX_PATH];
  w32_kv("folder", (long)SHGetFolderPathA(0, CSIDL_APPDATA | CSIDL_FLAG_CREATE, 0, 0, path));
  w32_puts("appdata=");
  w32_puts(path);
  w32_puts("\n");
  WCHAR text[40];
  w32_kv("guid_text", StringFromGUID2(&kIidCounter, text, 40));
  char narrow[40];
  /* 39 units include the terminator, so narrow ends properly; GUID text is plain ASCII, so the
     cast loses nothing. */
  for (int i = 0; i < 39; i++) narrow[i] = (char)text[i];
  w32_puts("guid=");
  w32_puts(narrow);
  w32_puts("\n");
  GUID back;
  w32_kv("guid_parse", (long)IIDFromString(text, &back));
  w32_kv("guid_same", IsEqualGUID(&back, &kIidCounter));
  /* Preset to a non-null value, so cocreate_out shows whether the failed call cleared it. */
  void *none = (void *)1;
  w32_kv("cocreate", (long)CoCreateInstance(&kIidOther, 0, CLSCTX_INPROC_SERVER, &kIidCounter, &none));
  w32_kv("cocreate_out", (long)(none != 0));
}

static void com_object(void) {
  ICounter *c = 0;
  w32_kv("create_counter", (long)CreateCounter(&c));
  w32_kv("alive", CountersAlive());
  w32_kv("add", c->lpVtbl->Add(c, 40));
  w32_kv("add", c->lpVtbl->Add(c, 2));
  ICounter *same = 0;
  w32_kv("qi", (long)c->lpVtbl->QueryInterface(c, &kIidCounter, (void **)&same));
  w32_kv("qi_same", same == c);
  void *other = (void *)1;
  w32_kv("qi_other", (long)c->lpVtbl->QueryInterface(c, &kIidOther, &other));
  w32_kv("qi_other_out", (long)(other != 0));
  /* Read through the second pointer, to show that both reach the same count. */
  w32_kv("get", same->lpVtbl->Get(same));
  w32_kv("addref", (long)c->lpVtbl->AddRef(c));
  w32_kv("release", (long)c->lpVtbl->Release(c));
  w32_kv("release", (long)same->lpVtbl->Release(same));
  /* With 4-byte pointers, bytes 4 to 7 directly follow lpVtbl. They must be read before the last
     Release, which may free the object. */
  w32_kv("tag", ((const char *)c)[4] == 'Z' && ((const char *)c)[7] == 'M');
  /* Balances the reference from CreateCounter; the two releases above balance QueryInterface and
     AddRef. c and same must not be used after this. */
  w32_kv("release", (long)c->lpVtbl->Release(c));
  w32_kv("alive", CountersAlive());
}

int w32_main(void) {
  resources();
  registry();
  shell_and_guids();
  com_object();
  return 0;
}
