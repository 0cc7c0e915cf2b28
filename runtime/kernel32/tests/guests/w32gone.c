/* w32gone.exe: installed game files deleted, moved away and renamed, changed
 * first or not, installed folders moved and renamed to another case of
 * their names, and an installed folder emptied and removed. run_gone.sh
 * makes the install tree (data\a.txt to data\i.txt and data\readme.txt,
 * each holding "install <name>", Maps\m1.map, Maps\m2.map, Sounds\s1.wav
 * to s3.wav, Sounds\sub\s4.wav, Music\m.mid, Levels\l1.lvl, l2.lvl, l4.lvl
 * and Levels\sub\l5.lvl), read-only.
 * Windows' answers:
 *   DeleteFile "Deletes an existing file"; MoveFile "Moves an existing file
 *   or a directory, including its children"; after either the old name is
 *   no file: CreateFile with OPEN_EXISTING and FindFirstFile of it fail
 *   with ERROR_FILE_NOT_FOUND (2), in a folder that is gone with
 *   ERROR_PATH_NOT_FOUND (3). RemoveDirectory: "The directory must be
 *   empty" (else ERROR_DIR_NOT_EMPTY, 145). DeleteFile of a folder fails
 *   (ERROR_ACCESS_DENIED): "To remove an empty directory, use
 *   RemoveDirectory".
 * A changed file is one the game wrote first (its copy in the overlay).
 * Modes (the first argument): (none) the cases; "again": a second run on
 * the same data folder, which must see what the first left. */
#include "w32_guest.h"

#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE)

static const struct gone_case {
  const char *label, *from, *to; /* to 0: deleted */
  int change;
} cases[] = {
    {"move unchanged within the game folder", "data\\a.txt", "data\\a.old", 0},
    {"move changed within the game folder", "data\\b.txt", "data\\b.old", 1},
    {"move unchanged to C:\\", "data\\c.txt", "C:\\c.txt", 0},
    {"move changed to C:\\", "data\\readme.txt", "C:\\moved.txt", 1},
    {"move unchanged to C:\\saves", "data\\d.txt", "C:\\saves\\d.txt", 0},
    {"move changed to C:\\saves", "data\\e.txt", "C:\\saves\\e.txt", 1},
    {"rename unchanged to another case", "data\\f.txt", "DATA\\F.TXT", 0},
    {"rename changed to another case", "data\\g.txt", "data\\G.txt", 1},
    {"delete unchanged", "data\\h.txt", 0, 0},
    {"delete changed", "data\\i.txt", 0, 1},
};

static void show_file(const char *label, const char *name) {
  w32_puts(label);
  w32_put_contents(name);
  SetLastError(0);
}

/* FindFirstFile of one name: found, or its error. */
static void find_one(const char *label, const char *name) {
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(name, &fd);
  w32_puts(label);
  if (h == INVALID_HANDLE_VALUE) {
    w32_kv(": not found, error", (long)w32_last_error());
    SetLastError(0);
    return;
  }
  FindClose(h);
  w32_puts(": found ");
  w32_puts(fd.cFileName);
  w32_puts("\n");
  SetLastError(0);
}

static void list(const char *mask) {
  static char names[32][MAX_PATH];
  w32_puts(mask);
  w32_puts(":");
  const int n = w32_find_sorted(mask, names);
  if (n < 0) w32_kv(" none, error", (long)w32_last_error());
  SetLastError(0);
  for (int i = 0; i < n; i++) {
    w32_puts(" ");
    w32_puts(names[i]);
  }
  if (n >= 0) w32_puts("\n");
}

/* Overwrites the start of a file in place: "install" becomes "CHANGED". */
static void change(const char *name) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, SHARE_ALL, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  if (h == INVALID_HANDLE_VALUE || !WriteFile(h, "CHANGED", 7, &done, 0)) w32_kv("  change failed, error", (long)w32_last_error());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

static void row(const char *label, long ok) {
  w32_row(label, ok);
  SetLastError(0);
}

/* Where each case's file is after the first run. */
static void show_cases(void) {
  for (unsigned i = 0; i < sizeof cases / sizeof *cases; i++) {
    const struct gone_case *k = &cases[i];
    w32_puts(k->label);
    w32_puts(":\n");
    show_file("  old name", k->from);
    find_one("  find old name", k->from);
    if (k->to) show_file("  new name", k->to);
  }
}

/* Installed folders moved with their children, changed, new and deleted
 * ones among them: within the game folder and out to C:\. */
static void move_folders(void) {
  change("Sounds\\s2.wav");
  HANDLE h = CreateFileA("Sounds\\sub\\new.wav", GENERIC_WRITE, 0, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  row("make Sounds\\sub\\new.wav", h != INVALID_HANDLE_VALUE && WriteFile(h, "new", 3, &done, 0));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  row("delete Sounds\\s3.wav", DeleteFileA("Sounds\\s3.wav"));
  row("move Sounds into itself", MoveFileA("Sounds", "SOUNDS\\sub\\x"));
  row("move Sounds onto Music", MoveFileA("Sounds", "Music"));
  row("move Sounds to Audio", MoveFileA("Sounds", "Audio"));
  row("move Music to C:\\Music", MoveFileA("Music", "C:\\Music"));
}

static void folders_moved(void) {
  find_one("find Sounds", "Sounds");
  show_file("Sounds\\s1.wav", "Sounds\\s1.wav");
  find_one("find Music", "Music");
  list("Audio\\*");
  list("Audio\\sub\\*");
  show_file("Audio\\s1.wav", "Audio\\s1.wav");
  show_file("Audio\\s2.wav", "Audio\\s2.wav");
  show_file("Audio\\sub\\new.wav", "Audio\\sub\\new.wav");
  list("C:\\Music\\*");
  show_file("C:\\Music\\m.mid", "C:\\Music\\m.mid");
}

static void folder(void) {
  row("delete installed folder as a file", DeleteFileA("Maps"));
  row("remove installed folder, not empty", RemoveDirectoryA("Maps"));
  row("delete Maps\\m1.map unchanged", DeleteFileA("Maps\\m1.map"));
  change("Maps\\m2.map");
  row("delete Maps\\m2.map changed", DeleteFileA("Maps\\m2.map"));
  list("Maps\\*");
  row("remove emptied installed folder", RemoveDirectoryA("Maps"));
}

static void folder_gone(void) {
  find_one("find Maps", "Maps");
  list("Maps\\*");
  show_file("Maps\\m1.map", "Maps\\m1.map");
}

/* Folders renamed to another case of their own names: on Windows the
 * folder keeps its children and FindFirstFile lists it by the new spelling
 * (MoveFile: "Moves an existing file or a directory, including its
 * children"). Installed ones (one within another, then the outer one, which
 * holds changed, new and deleted files), the same renamed once more, a
 * folder only the game made in the game folder and one on C:\. */
static const struct {
  const char *label, *from, *to;
} case_renames[] = {
    {"rename installed Levels\\sub to another case", "Levels\\sub", "LEVELS\\SUB"},
    {"rename installed Levels to another case", "Levels", "LEVELS"},
    {"rename LEVELS to another case again", "LEVELS", "levels"},
    {"rename the game's own New to another case", "New", "NEW"},
    {"rename C:\\Keep to another case", "C:\\Keep", "C:\\KEEP"},
};

static void make(const char *name) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  if (h == INVALID_HANDLE_VALUE || !WriteFile(h, "new", 3, &done, 0)) w32_kv("  make failed, error", (long)w32_last_error());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  SetLastError(0);
}

static void rename_cases(void) {
  change("Levels\\l2.lvl");
  make("Levels\\l3.lvl");
  row("delete Levels\\l4.lvl", DeleteFileA("Levels\\l4.lvl"));
  row("make New", CreateDirectoryA("New", 0));
  make("New\\n.txt");
  row("make C:\\Keep", CreateDirectoryA("C:\\Keep", 0));
  make("C:\\Keep\\k.txt");
  for (unsigned i = 0; i < sizeof case_renames / sizeof *case_renames; i++)
    row(case_renames[i].label, MoveFileA(case_renames[i].from, case_renames[i].to));
}

/* What the renames left, looked up by every spelling. */
static void case_renamed(void) {
  list("*");
  list("Levels\\*");
  list("LEVELS\\sub\\*");
  show_file("Levels\\l1.lvl", "Levels\\l1.lvl");
  show_file("levels\\L2.LVL", "levels\\L2.LVL");
  show_file("LEVELS\\l3.lvl", "LEVELS\\l3.lvl");
  show_file("levels\\l4.lvl", "levels\\l4.lvl");
  show_file("Levels\\Sub\\l5.lvl", "Levels\\Sub\\l5.lvl");
  find_one("find new", "new");
  show_file("new\\n.txt", "new\\n.txt");
  find_one("find C:\\keep", "C:\\keep");
  show_file("C:\\Keep\\K.txt", "C:\\Keep\\K.txt");
}

int w32_main(void) {
  char mode[16];
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "again")) {
    show_cases();
    list("data\\*");
    folder_gone();
    folders_moved();
    case_renamed();
    return 0;
  }
  for (unsigned i = 0; i < sizeof cases / sizeof *cases; i++) {
    const struct gone_case *k = &cases[i];
    if (k->change) change(k->from);
    row(k->label, k->to ? MoveFileA(k->from, k->to) : DeleteFileA(k->from));
  }
  show_cases();
  list("data\\*");
  list("C:\\saves\\*");

  /* A deleted name made anew is a new file, and deleted again is gone. */
  HANDLE h = CreateFileA("data\\h.txt", GENERIC_WRITE, 0, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  row("make deleted name anew", h != INVALID_HANDLE_VALUE && WriteFile(h, "new", 3, &done, 0));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  show_file("data\\h.txt", "data\\h.txt");
  row("delete it again", DeleteFileA("data\\h.txt"));
  show_file("data\\h.txt", "data\\h.txt");

  move_folders();
  folders_moved();
  folder();
  folder_gone();
  /* A folder made again where the installed one was removed is empty. */
  row("make Maps again", CreateDirectoryA("Maps", 0));
  list("Maps\\*");
  show_file("Maps\\m1.map", "Maps\\m1.map");
  row("remove it", RemoveDirectoryA("Maps"));
  rename_cases();
  case_renamed();
  return 0;
}
