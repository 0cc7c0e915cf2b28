/* w32names.exe: file names beyond ASCII and in another case, as a German
 * or French player's game makes and finds them. The game's names are code
 * page 1252 bytes ("\xFC" is u with diaeresis); run_names.sh makes the
 * host's side (a name in decomposed form, one outside the code page, a
 * game folder holding Data.pak and Maps\m1.map) and checks what the host
 * holds afterwards. Names are printed with every byte past ASCII as \xNN.
 * Modes (the first argument):
 *   (none)   the run below;
 *   legacy   reads and rewrites C:\saves\alt_\xE4.sav, which a data folder
 *            from before holds under its code page 1252 bytes;
 *   ascii    the run below without names beyond ASCII, for a disk that
 *            takes none (FAT through fusefat);
 *   gamedir  finds the game's files by its folder's name in another case;
 *   save N   writes the save C:\saves\N (run_links.sh). */
#include "w32_guest.h"

#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE)

static void put_name(const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  for (; *s; s++) {
    const unsigned char ch = (unsigned char)*s;
    if (ch < 0x80) {
      w32_write(s, 1);
    } else {
      char esc[4] = {'\\', 'x', hex[ch >> 4], hex[ch & 15]};
      w32_write(esc, 4);
    }
  }
}

/* The names a mask matches, sorted, one a line after the label. */
static void list(const char *label, const char *mask) {
  static char names[32][MAX_PATH];
  put_name(label);
  w32_puts(":\n");
  const int n = w32_find_sorted(mask, names);
  if (n < 0) {
    w32_kv("  none, error", (long)w32_last_error());
    return;
  }
  for (int i = 0; i < n; i++) {
    if (names[i][0] == '.') continue;
    w32_puts("  ");
    put_name(names[i]);
    w32_puts("\n");
  }
}

/* Writes text to a file opened with disposition; prints "label=1 0" or
 * the failure. */
static void write_file(const char *label, const char *name, DWORD disposition, const char *text) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, SHARE_ALL, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  const long ok = h != INVALID_HANDLE_VALUE && WriteFile(h, text, w32_len(text), &done, 0);
  w32_row(label, ok);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

static void show_file(const char *label, const char *name) {
  char buf[64];
  DWORD done = 0;
  HANDLE h = CreateFileA(name, GENERIC_READ, SHARE_ALL, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  w32_puts(label);
  if (h == INVALID_HANDLE_VALUE) {
    w32_kv(": not opened, error", (long)w32_last_error());
    return;
  }
  ReadFile(h, buf, sizeof buf, &done, 0);
  CloseHandle(h);
  w32_puts(": \"");
  w32_write(buf, done);
  w32_puts("\"\n");
}

/* A save named by a German player, which the host takes on every disk,
 * and a file the host made in decomposed form, found by its composed name
 * (and in another case: Windows matches names whatever their case). */
static void names_beyond_ascii(void) {
  HANDLE h = CreateFileA("C:\\saves\\Karte_\xFC.sav", GENERIC_WRITE, 0, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  w32_row("save", h != INVALID_HANDLE_VALUE && WriteFile(h, "karte", 5, &done, 0));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  show_file("save read back", "C:\\saves\\KARTE_\xDC.SAV");

  show_file("decomposed", "C:\\saves\\Th\xF6rn.txt");
  show_file("decomposed, other case", "C:\\saves\\TH\xD6RN.TXT");
}

/* FindFirstFile: "searches a directory for a file or subdirectory with a
 * name that matches a specific name (or partial name if wildcards are
 * used)", and names match as they open: whatever the case of any letter,
 * accented ones and code page 1252's own (\x8A/\x9A, \x8C/\x9C, \x9F/\xFF)
 * too; an accent is no case ('a' does not find '\xE4'). The masks below
 * differ in case from the files in C:\saves and the install tree's Maps. */
static void finds_in_another_case(void) {
  static const char *const made[] = {"C:\\saves\\Spielstand_\xC4.sav", "C:\\saves\\K\xE4rte.sav",
                                     "C:\\saves\\\x8Cuvre_\x8A\x9F.sav"};
  for (unsigned i = 0; i < sizeof made / sizeof *made; i++) write_file("made", made[i], CREATE_NEW, "s");
  static const char *const masks[] = {
      "C:\\saves\\spielstand_\xE4.sav",  /* the very name, another case */
      "C:\\saves\\SPIELSTAND_\xC4.SAV",
      "C:\\saves\\*_\xE4.sav",
      "C:\\saves\\K\xC4RTE*",
      "C:\\saves\\spielstand_?.sav",      /* '?' is one letter, accented too */
      "C:\\saves\\\x9Cuvre_\x9A\xFF.SAV",
      "C:\\saves\\spielstand_a.sav",      /* not the file: error 2 */
      "MAPS\\TH\xD6*",                    /* the install tree's names */
      "maps\\th\xf6r.MAP",
      "C:\\GAMES\\W32NAMES\\MAPS\\th\xF6R.*",
  };
  for (unsigned i = 0; i < sizeof masks / sizeof *masks; i++) {
    char label[MAX_PATH + 8] = "find ";
    unsigned n = 5;
    for (const char *p = masks[i]; *p && n < sizeof label - 1; p++) label[n++] = *p;
    label[n] = 0;
    list(label, masks[i]);
  }
  /* MoveFile to the same name in another case of an accented letter: the
   * file itself, given the new spelling. */
  SetLastError(0);
  w32_row("move to another accented case",
          MoveFileA("C:\\saves\\K\xE4rte.sav", "C:\\saves\\K\xC4RTE.sav"));
  list("after", "C:\\saves\\k\xe4rte.*");
  SetLastError(0);
}

int w32_main(void) {
  char mode[16];
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "legacy")) {
    show_file("old save", "C:\\saves\\alt_\xE4.sav");
    write_file("rewrite old save", "C:\\saves\\ALT_\xC4.SAV", OPEN_EXISTING, "NEW");
    show_file("old save after", "C:\\saves\\alt_\xE4.sav");
    return 0;
  }

  /* Run from a game folder whose own name has an accented letter
   * (C:\Spiele\K\xE4rte): the game folder named in another case of it is
   * the game folder still. */
  if (w32_streq(mode, "gamedir")) {
    list("game folder in another case", "C:\\SPIELE\\K\xC4RTE\\MAPS\\*");
    show_file("Data.pak", "c:\\spiele\\k\xe4rte\\DATA.PAK");
    return 0;
  }

  if (w32_streq(mode, "save")) {
    char name[MAX_PATH] = "C:\\saves\\";
    w32_arg(1, name + 9, sizeof name - 9);
    write_file("save", name, CREATE_ALWAYS, "game");
    return 0;
  }
  if (!w32_streq(mode, "ascii")) {
    names_beyond_ascii();
    finds_in_another_case();
  }

  /* MoveFileA: "The new name must not already exist". A name that differs
   * only in case names the file itself, not another one: Windows renames
   * the file to the new spelling and succeeds. */
  w32_row("move to another case", MoveFileA("C:\\saves\\save.dat", "C:\\saves\\SAVE.DAT"));
  show_file("moved", "C:\\saves\\SAVE.DAT");
  /* A name taken by another file is refused (ERROR_ALREADY_EXISTS). */
  w32_row("move onto another", MoveFileA("C:\\saves\\SAVE.DAT", "C:\\saves\\other.dat"));
  /* Names the host holds outside the code page are listed as the ANSI
   * functions list them (WideCharToMultiByte's default best fit, else the
   * default character '?'). */
  list("saves", "C:\\saves\\*");

  /* Game files written in another case than the install tree spells them
   * keep the install tree's spelling. */
  write_file("rewrite DATA.PAK", "DATA.PAK", CREATE_ALWAYS, "W");
  write_file("rewrite maps\\m1.map", "maps\\m1.map", CREATE_ALWAYS, "W");
  HANDLE h = CreateFileA("MAPS\\m2.map", GENERIC_WRITE, 0, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, 0);
  w32_row("create MAPS\\m2.map", h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  list("game folder", "*");
  list("maps", "maps\\*");
  show_file("DATA.PAK", "data.pak");
  return 0;
}
