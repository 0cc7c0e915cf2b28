#!/usr/bin/env python3
"""The command line of Orindel on the test kits: every engine verb's output
and exit status, cancellation by SIGINT and SIGTERM, and the table of the
game's real inputs as a user sees it.

usage: cli_test.py <Orindel with the tests' table> <Orindel> <setup/tests>
"""
import json
import math
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from step_procs import BOUND, alive, poll, process_tree

ORINDEL, REAL_ORINDEL, TESTS = sys.argv[1:4]
KITS = os.path.join(TESTS, "kits")
INPUTS = os.path.join(TESTS, "inputs")
AMBT = os.path.join(INPUTS, "ambt")
VSPR = os.path.join(INPUTS, "vspr")
PATCH = os.path.join(INPUTS, "ThvlVspr_126a_English.exe")
USAGE = ("usage: Orindel --setup status|prerequisites|verify <input> <path>|install <ambt> <vspr> <patch>"
         "|build|add-map <file>|render <dir>")


def read(path):
    with open(path) as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def percent(x):
    return math.floor(x * 100)


class Cli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orindel-cli-")
        self.data = os.path.join(self.tmp, "data")
        self.kit = self.kit_copy("ok")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def kit_copy(self, name, status=None):
        to = os.path.join(self.tmp, "kit-" + name)
        if not os.path.exists(to):
            shutil.copytree(os.path.join(KITS, name), to, symlinks=True)
        if status is not None:
            with open(os.path.join(to, "status"), "w") as f:
                f.write(str(status))
        return to

    def env(self, kit=None):
        env = dict(os.environ, ORINDEL_DATA=self.data, ORINDEL_KIT=kit or self.kit, ORINDEL_EXTRA="inherited")
        return env

    def run_cli(self, *args, kit=None, stdin="", exe=ORINDEL, extra_env=None, prefix=(), cwd=None):
        p = subprocess.run([*prefix, exe, "--setup", *args], input=stdin.encode(), capture_output=True,
                           env=dict(self.env(kit), **(extra_env or {})), timeout=120, cwd=cwd)
        return p.returncode, p.stdout.decode().splitlines(), p.stderr.decode()

    def install(self):
        rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH)
        self.assertEqual(rc, 0, out)

    def test_usage(self):
        for args in ([], ["status", "x"], ["install", AMBT, VSPR], ["verify", "foo", AMBT], ["verify", "AMBT", AMBT],
                     ["nosuch"], ["play", "x"], ["build", "x"], ["add-map"], ["prerequisites", "x"]):
            rc, out, _ = self.run_cli(*args)
            self.assertEqual((rc, out), (2, [USAGE]), args)

    def test_fresh_folder(self):
        missing = os.path.join(self.data, "game/ambt.dat") + " is missing: install the game again"
        self.assertEqual(self.run_cli("status")[:2], (0, ["needs-install"]))
        self.assertEqual(self.run_cli("play")[:2], (1, ["no: setup is not complete (needsInstall)"]))
        self.assertEqual(self.run_cli("build")[:2], (1, ["progress 3% lift: Recompiling game code…",
                                                         "Orindel game module kit-ok-1: 2 jobs", "lifting the game code",
                                                         missing, "no: the installed game is incomplete (last output: "
                                                         + missing + ")"]))
        self.assertEqual(self.run_cli("add-map", os.path.join(self.tmp, "x.qzx"))[0], 1)
        # A good map before the install is refused too, writing nothing, and
        # the install then goes ahead.
        write(os.path.join(self.tmp, "ok.qzx"), b"HMZQ map")
        self.assertEqual(self.run_cli("add-map", os.path.join(self.tmp, "ok.qzx"))[:2],
                         (1, ["no: no game is installed yet: install it before adding maps"]))
        self.assertFalse(os.path.exists(os.path.join(self.data, "game")))
        self.assertEqual(self.run_cli("status")[:2], (0, ["needs-install"]))
        self.assertEqual(self.run_cli("install", AMBT, VSPR, PATCH)[0], 0)

    def test_verify(self):
        cases = [
            (["ambt", AMBT], 0, "ok Test Amber Tide 1.0"),
            (["patch", PATCH], 0, "ok Test Patch 1.0"),
            (["ambt", VSPR], 1, "no: this is Test Veiled Spire 1.0: choose it in its own place"),
            (["vspr", os.path.join(self.tmp, "gone")], 1, "no: gone does not exist"),
            (["patch", AMBT], 1, "no: choose the patch file itself, not a folder"),
        ]
        # What is not a regular file is refused before it is read: a pipe
        # with no writer, and a device that never ends.
        fifo = os.path.join(self.tmp, "pipe.exe")
        os.mkfifo(fifo)
        folder = os.path.join(self.tmp, "folder")
        os.makedirs(folder)
        os.mkfifo(os.path.join(folder, "Installer Tome.zpa"))
        cases += [
            (["patch", fifo], 1, "no: pipe.exe cannot be read: not a regular file"),
            (["patch", "/dev/zero"], 1, "no: zero cannot be read: not a regular file"),
            (["ambt", folder], 1, "no: Installer Tome.zpa cannot be read: not a regular file"),
        ]
        for args, rc, line in cases:
            self.assertEqual(self.run_cli("verify", *args)[:2], (rc, [line]), args)

    def test_install_verifies_every_input_first(self):
        rc, out, _ = self.run_cli("install", AMBT, AMBT, PATCH)
        self.assertEqual((rc, out), (1, ["no: vspr: this is Test Amber Tide 1.0: choose it in its own place"]))
        self.assertFalse(os.path.exists(self.data))

    def test_install_build_play_add_map(self):
        rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH)
        game = os.path.join(self.data, "game")
        self.assertEqual((rc, out), (0, ["install Ambt: copied", "install Vspr: copied", "patch 1.26a: applied",
                                         "installed: " + game]))
        record = read(os.path.join(game, "Orindel-install.json"))
        self.assertEqual(record, json.dumps(json.loads(record), indent=2, sort_keys=True))
        self.assertEqual(self.run_cli("status")[1], ["needs-build"])
        # The install script saw HOME from the password database and PATH only.
        env = read(os.path.join(game, "env.txt")).splitlines()
        self.assertEqual([l for l in env if not l.startswith(("PWD=", "SHLVL=", "_=", "LC_CTYPE="))],
                         ["HOME=" + pwd.getpwuid(os.getuid()).pw_dir, "PATH=/usr/bin:/bin:/usr/sbin:/sbin"])

        rc, out, _ = self.run_cli("build")
        module = os.path.join(self.data, "build/current/thvl.dylib")
        f = [0.2 + 0.78 * k / 4 for k in range(5)]
        self.assertEqual(out[0], "progress 3% lift: Recompiling game code…")
        self.assertEqual(out[1:], [
            "Orindel game module kit-ok-1: 2 jobs",
            "lifting the game code",
            "progress 20% compile: Compiling the game: 0 of 4 files",
            "compiling 4 files",
        ] + [f"progress {percent(f[k])}% compile: Compiling the game: {k} of 4 files" for k in range(1, 5)] + [
            "a line that changes nothing",
            f"progress {percent(0.98)}% finish: Linking the game module",
            "linking",
            f"progress {percent(0.98 + 0.4 * 0.015)}% finish: Signing the game module",
            "signing",
            f"progress {percent(0.98 + 0.7 * 0.015)}% finish: Installing the game module",
            "installing the module",
            f"progress {percent(0.995)}% finish: Verifying the game module",
            "built: " + module,
            "progress 100% done: Ready",
            "built: " + module,
        ])
        self.assertEqual(rc, 0)
        self.assertEqual(self.run_cli("status")[1], ["ready"])
        build_env = read(os.path.join(self.data, "build/env.txt"))
        self.assertNotIn("ORINDEL_", build_env)
        self.assertIn("HOME=" + pwd.getpwuid(os.getuid()).pw_dir + "\n", build_env)
        # Each run of the work has its own setup log holding every line.
        logs = sorted(os.listdir(os.path.join(self.data, "logs")))
        setup_logs = [l for l in logs if l.startswith("setup-")]
        self.assertEqual(len(setup_logs), 2, logs)
        texts = [read(os.path.join(self.data, "logs", l)) for l in setup_logs]
        self.assertIn("compiled gen_003.cpp\na line that changes nothing\n", "".join(texts))

        maps = os.path.join(self.tmp, "maps")
        os.makedirs(maps)
        for name, body in (("Arena.qzx", b"HMZQ 1"), ("other/Arena.qzx", b"HMZQ 2"), ("notes.txt", b"HMZQ")):
            os.makedirs(os.path.dirname(os.path.join(maps, name)), exist_ok=True)
            write(os.path.join(maps, name), body)
        target = os.path.join(game, "Maps/Download")
        for name, line in (("Arena.qzx", "added: " + target + "/Arena.qzx"),
                           ("Arena.qzx", "already installed: " + target + "/Arena.qzx"),
                           ("other/Arena.qzx", "added as: " + target + "/Arena (2).qzx")):
            self.assertEqual(self.run_cli("add-map", os.path.join(maps, name))[:2], (0, [line]))
        self.assertEqual(self.run_cli("add-map", os.path.join(maps, "notes.txt"))[:2],
                         (1, ["no: not a Thornvale map (.qzx or .qzm)"]))

        rc, out, _ = self.run_cli("play")
        self.assertEqual((rc, out), (0, ["the game ran"]))
        launched = read(os.path.join(self.data, "launched.txt")).split("--\n")
        self.assertEqual(launched[0].splitlines(), [os.path.join(self.kit, "bin/orindel"), "--game", game,
                                                    "--module", module])
        env = launched[1].splitlines()
        for var in ("ORINDEL_DATA=" + self.data, "ORINDEL_KIT=" + self.kit, "ORINDEL_EXTRA=inherited"):
            self.assertIn(var, env)

        os.remove(os.path.join(self.kit, "bin/orindel"))
        rc, out, err = self.run_cli("play")
        self.assertEqual((rc, out), (1, []))
        self.assertEqual(err, "cannot start " + os.path.join(self.kit, "bin/orindel") + ": No such file or directory\n")

    def test_build_failures(self):
        tools = ("Apple's Command Line Tools are needed" if sys.platform == "darwin" else
                 "the compiler tools are needed: install clang with your package manager (apt install clang)")
        for status, sentence in ((10, tools), (11, "the installed game is incomplete"),
                                 (12, "not enough free disk space"), (13, "lifting the game stopped"),
                                 (14, "a file did not compile"), (15, "linking or signing the game module failed"),
                                 (130, "cancelled"), (2, "the build stopped (exit 2)")):
            rc, out, _ = self.run_cli("build", kit=self.kit_copy("fail", status))
            # The script's own last words follow, but not after a cancel.
            said = "" if status == 130 else " (last output: error: failing with %d)" % status
            self.assertEqual((rc, out[-2:]), (1, ["", "no: " + sentence + said]), status)
        rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH, kit=self.kit_copy("fail", 3))
        self.assertEqual((rc, out), (1, ["install Ambt: failing", "no: the installation stopped (exit 3): nothing was installed "
                                 "(last output: install Ambt: failing)"]))
        # A kit that succeeds silently: nothing echoed, and no module.
        self.assertEqual(self.run_cli("build", kit=self.kit_copy("silent"))[:2],
                         (1, ["no: the built game module could not be verified"]))
        # A kit that is gone: its script is said to be missing, not what
        # bash says of a file it cannot find.
        rc, out, _ = self.run_cli("build", kit=os.path.join(self.tmp, "nokit"))
        script = os.path.join(self.tmp, "nokit/scripts/build_module.sh")
        self.assertEqual((rc, out), (1, ["no: the kit's build script is missing: " + script]))

    def cancel(self, args, sig, ready, ignore_in_parent=False):
        def preexec():
            if ignore_in_parent:
                signal.signal(signal.SIGINT, signal.SIG_IGN)
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
        p = subprocess.Popen([ORINDEL, "--setup", *args], stdout=subprocess.PIPE, env=self.env(self.kit_copy("slow")),
                             preexec_fn=preexec)
        out = []
        for line in p.stdout:
            out.append(line.decode().rstrip("\n"))
            if out[-1] == ready:
                p.send_signal(sig)
        p.stdout.close()
        rc = p.wait(timeout=60)
        return rc, out

    def test_cancel_by_signal(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            rc, out = self.cancel(["build"], sig, "lifting the game code")
            self.assertEqual((rc, out[-1]), (1, "no: cancelled"), sig)
            self.assertEqual(read(os.path.join(self.data, "build-terminated")), "TERM\n")
            os.remove(os.path.join(self.data, "build-terminated"))
        # Started with both signals ignored (a background job of a shell):
        # the signal still cancels, and the script can still trap it.
        rc, out = self.cancel(["build"], signal.SIGTERM, "lifting the game code", ignore_in_parent=True)
        self.assertEqual((rc, out[-1]), (1, "no: cancelled"))
        os.remove(os.path.join(self.data, "build-terminated"))

        rc, out = self.cancel(["install", AMBT, VSPR, PATCH], signal.SIGINT, "install Ambt: working")
        self.assertEqual((rc, out[-1]), (1, "no: cancelled: nothing was installed"))
        self.assertEqual(sorted(os.listdir(self.data)), ["install-terminated", "logs"])

    def installed_and_built(self):
        """A data folder whose game is installed and whose module is built
        from this kit: status reads ready."""
        self.install()
        self.assertEqual(self.run_cli("build")[0], 0)
        self.assertEqual(self.run_cli("status")[1], ["ready"])
        return os.path.join(self.data, "build/current/stamp.txt")

    def test_stamps_that_are_no_files(self):
        # A stamp that is a pipe, a device, a folder or a huge file is no
        # stamp: the module needs building again, and nothing waits on it or
        # reads it whole. (The timeout only ends a hang.)
        stamp = self.installed_and_built()
        kit_stamp = os.path.join(self.kit, "stamp.txt")
        good = read(kit_stamp)

        def fifo(path):
            os.mkfifo(path)

        def zero(path):
            os.symlink("/dev/zero", path)

        def folder(path):
            os.makedirs(path)

        def huge(path):
            with open(path, "wb") as f:
                f.write(good.encode())
                f.truncate(1 << 30)

        for make in (fifo, zero, folder, huge):
            for path in (stamp, kit_stamp):
                os.remove(path)
                make(path)
                for verb, expected in (("status", (0, ["needs-build"])),
                                       ("play", (1, ["no: setup is not complete (needsBuild)"]))):
                    p = subprocess.run([ORINDEL, "--setup", verb], capture_output=True, env=self.env(), timeout=20)
                    self.assertEqual((p.returncode, p.stdout.decode().splitlines()), expected,
                                     (make.__name__, path, verb))
                if os.path.isdir(path):
                    os.rmdir(path)
                else:
                    os.remove(path)
                write(path, good.encode())
        self.assertEqual(self.run_cli("status")[1], ["ready"])

    def test_names_with_control_characters_stay_on_their_line(self):
        # The game cannot open a name with a control character: each is
        # refused on one line, and names printed keep theirs escaped.
        self.install()
        target = os.path.join(self.data, "game/Maps/Download/")
        cannot = "no: Thornvale cannot open names with "
        for name, line in (
                ("map\nno: map rejected.qzm", cannot + "U+000A: rename the file"),
                ("a\tb\x1b[2J\rc.qzx", cannot + "U+0009: rename the file"),
                ("csi\u009b2J\u00e9.qzx", cannot + "U+009B: rename the file")):
            write(os.path.join(self.tmp, name), b"HMZQ map")
            self.assertEqual(self.run_cli("add-map", os.path.join(self.tmp, name))[:2], (1, [line]))
        self.assertEqual(os.listdir(target) if os.path.exists(target) else [], [])
        odd = os.path.join(self.tmp, "odd\x7f\u00e9\u0081.qzx")
        write(odd, b"HMZQ map")
        self.assertEqual(self.run_cli("add-map", odd)[:2], (0, ["added: " + target + "odd\\x7f\u00e9\\u0081.qzx"]))
        missing = os.path.join(self.tmp, "gone\nok Test Amber Tide 1.0")
        self.assertEqual(self.run_cli("verify", "ambt", missing)[:2],
                         (1, ["no: gone\\nok Test Amber Tide 1.0 does not exist"]))
        rc, out, _ = self.run_cli("add-map", os.path.join(self.tmp, "gone\r.qzx"))
        self.assertEqual((rc, len(out)), (1, 1), out)
        self.assertTrue(out[0].startswith("no: cannot open " + self.tmp + "/gone\\r.qzx: "), out)

    def test_maps_the_game_cannot_open_or_would_not_show(self):
        # A name outside the game's code page is refused, saying how to go
        # on, and nothing is imported; one already there in another Unicode
        # form or case is that map, not a second file the game never shows.
        self.install()
        target = os.path.join(self.data, "game/Maps/Download")
        src = os.path.join(self.tmp, "maps")
        for sub in ("nfd", "nfc", "upper", "other", ""):
            os.makedirs(os.path.join(src, sub), exist_ok=True)
        write(os.path.join(src, "\u5730\u56f3.qzm"), b"HMZQ map")
        write(os.path.join(src, "nfd", "Ka\u0308rte.qzx"), b"HMZQ one")
        write(os.path.join(src, "nfc", "K\u00e4rte.qzx"), b"HMZQ one")
        write(os.path.join(src, "upper", "K\u00c4RTE.qzx"), b"HMZQ one")
        write(os.path.join(src, "other", "K\u00e4rte.qzx"), b"HMZQ two")
        for path, rc, line in (
                ("\u5730\u56f3.qzm", 1, "no: Thornvale cannot open names with \"\u5730\" (U+5730): rename the file"),
                ("nfd/Ka\u0308rte.qzx", 0, "added: " + target + "/Ka\u0308rte.qzx"),
                ("nfc/K\u00e4rte.qzx", 0, "already installed: " + target + "/Ka\u0308rte.qzx"),
                ("upper/K\u00c4RTE.qzx", 0, "already installed: " + target + "/Ka\u0308rte.qzx"),
                ("other/K\u00e4rte.qzx", 0, "added as: " + target + "/K\u00e4rte (2).qzx")):
            self.assertEqual(self.run_cli("add-map", os.path.join(src, path))[:2], (rc, [line]), path)
        self.assertEqual(sorted(os.listdir(target)), ["Ka\u0308rte.qzx", "K\u00e4rte (2).qzx"])

    def test_why_an_input_cannot_be_read(self):
        loop = os.path.join(self.tmp, "loop")
        os.symlink("loop", loop)
        self.assertEqual(self.run_cli("verify", "patch", loop)[:2],
                         (1, ["no: loop cannot be read: Too many levels of symbolic links"]))
        self.assertEqual(self.run_cli("verify", "ambt", os.path.join(loop, "x"))[:2],
                         (1, ["no: x cannot be read: Too many levels of symbolic links"]))
        # An installer folder that its user may not read, run without the
        # right to read it.
        shared = tempfile.mkdtemp(prefix="orindel-cli-shared-")
        try:
            os.chmod(shared, 0o755)
            folder = os.path.join(shared, "ambt")
            shutil.copytree(AMBT, folder)
            os.chmod(folder, 0)
            p = subprocess.run(BOUND + [ORINDEL, "--setup", "verify", "ambt", folder], capture_output=True,
                               env=self.env(), timeout=60)
            self.assertEqual((p.returncode, p.stdout.decode().splitlines()),
                             (1, ["no: ambt cannot be read: Permission denied"]))
            os.chmod(folder, 0o755)
            os.chmod(os.path.join(folder, "Installer Tome.zpa"), 0)
            p = subprocess.run(BOUND + [ORINDEL, "--setup", "verify", "ambt", folder], capture_output=True,
                               env=self.env(), timeout=60)
            self.assertEqual((p.returncode, p.stdout.decode().splitlines()),
                             (1, ["no: Installer Tome.zpa cannot be read: Permission denied"]))
        finally:
            for root, dirs, files in os.walk(shared):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o755)
            shutil.rmtree(shared, ignore_errors=True)

    def test_second_install_at_once_is_refused(self):
        first = subprocess.Popen([ORINDEL, "--setup", "install", AMBT, VSPR, PATCH], stdout=subprocess.PIPE,
                                 env=self.env(self.kit_copy("slow")))
        self.assertEqual(first.stdout.readline().decode(), "install Ambt: working\n")
        rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH)
        self.assertEqual((rc, out), (1, ["no: another install is running in " + self.data + ": wait until it ends"]))
        first.send_signal(signal.SIGTERM)
        self.assertEqual(first.stdout.read().decode(), "no: cancelled: nothing was installed\n")
        self.assertEqual(first.wait(timeout=60), 1)
        self.assertEqual(self.run_cli("status")[1], ["needs-install"])
        # Once the first has ended, an install goes ahead.
        self.install()

    def start_slow(self, args, ready):
        """Orindel running a step of the slow kit, read up to its line ready."""
        p = subprocess.Popen([ORINDEL, "--setup", *args], stdout=subprocess.PIPE, env=self.env(self.kit_copy("slow")))
        for line in p.stdout:
            if line.decode().rstrip("\n") == ready:
                return p
        self.fail("the step ended before " + ready)

    def test_one_step_at_a_time(self):
        # A build takes the data folder's lock as an install does; each
        # refusal names the step that runs.
        another = "another build is running in " + self.data + ": wait until it ends"
        build = self.start_slow(["build"], "lifting the game code")
        self.assertEqual(self.run_cli("build")[:2], (1, ["no: " + another]))
        self.assertEqual(self.run_cli("install", AMBT, VSPR, PATCH)[:2],
                         (1, ["no: a build is running in " + self.data + ": wait until it ends"]))
        build.send_signal(signal.SIGTERM)
        self.assertEqual(build.stdout.read().decode().splitlines()[-1], "no: cancelled")
        self.assertEqual(build.wait(timeout=60), 1)
        self.assertFalse(os.path.exists(os.path.join(self.data, "build/current")))

        install = self.start_slow(["install", AMBT, VSPR, PATCH], "install Ambt: working")
        self.assertEqual(self.run_cli("build")[:2],
                         (1, ["no: an install is running in " + self.data + ": wait until it ends"]))
        install.send_signal(signal.SIGTERM)
        install.stdout.read()
        self.assertEqual(install.wait(timeout=60), 1)
        # Once the step has ended, the next goes ahead.
        self.install()
        self.assertEqual(self.run_cli("build")[0], 0)

    def test_a_killed_orindel_leaves_no_step_running(self):
        # kill -9 of Orindel: its script and what the script started (the
        # build's worker, here a sleep) end with it rather than run on.
        for args, ready, names in ((["build"], "lifting the game code", {"bash", "sleep"}),
                                   (["install", AMBT, VSPR, PATCH], "install Ambt: working", {"python3"})):
            p = self.start_slow(args, ready)
            step = poll(lambda: (lambda t: t if names <= {n for _, _, n in t} else None)(process_tree(p.pid)))
            self.assertTrue(step, args)
            p.kill()
            p.wait(timeout=60)
            p.stdout.close()
            # Well within the minute the slow kit's steps would run on.
            poll(lambda: not alive(step), bound=30)
            self.assertEqual(alive(step), set(), args)
        # Nothing holds the data folder: a build runs alone.
        self.install()
        self.assertEqual(self.run_cli("build")[0], 0)
        self.assertEqual(self.run_cli("status")[:2], (0, ["ready"]))

    def test_a_damaged_game_is_named_and_repaired(self):
        game = os.path.join(self.data, "game")
        record = os.path.join(game, "Orindel-install.json")

        def delete_a_file():
            os.remove(os.path.join(game, "ambt.dat"))

        def change_a_files_size():
            # Another file of the same name, as a copy over it leaves.
            write(os.path.join(game, "ambt.dat"), read(os.path.join(game, "ambt.dat")).encode() + b"more")

        def empty_the_record():
            write(record, b"")

        def cut_the_record():
            write(record, read(record).encode()[:40])

        self.installed_and_built()
        write(os.path.join(self.tmp, "Arena.qzx"), b"HMZQ arena")
        self.assertEqual(self.run_cli("add-map", os.path.join(self.tmp, "Arena.qzx"))[0], 0)
        damaged = "no: the installed game is damaged: install again"
        for damage in (delete_a_file, change_a_files_size, empty_the_record, cut_the_record):
            damage()
            self.assertEqual(self.run_cli("status")[:2], (0, ["damaged: install again"]), damage.__name__)
            self.assertEqual(self.run_cli("play")[:2], (1, [damaged]), damage.__name__)
            self.assertEqual(self.run_cli("build")[:2], (1, [damaged]), damage.__name__)
            # An install repairs it in place, keeping the imported map.
            rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH)
            self.assertEqual((rc, out[-1]), (0, "installed: " + game), damage.__name__)
            self.assertEqual(self.run_cli("status")[:2], (0, ["ready"]), damage.__name__)
            self.assertEqual(read(os.path.join(game, "Maps/Download/Arena.qzx")), "HMZQ arena")
            self.assertEqual([n for n in os.listdir(self.data) if n.startswith(".installing")], [])

    def test_a_data_folder_that_cannot_be_written(self):
        # Read-only for the user running Orindel: each step says so with the
        # system's reason, before its script runs.
        self.install()
        os.chmod(self.data, 0o555)
        try:
            cannot = "no: cannot write in " + self.data + ": Permission denied"
            self.assertEqual(self.run_cli("build", prefix=BOUND)[:2], (1, [cannot]))
            # Only root may remove from a folder nobody may write.
            os.chmod(self.data, 0o755)
            shutil.rmtree(os.path.join(self.data, "game"))
            os.chmod(self.data, 0o555)
            self.assertEqual(self.run_cli("install", AMBT, VSPR, PATCH, prefix=BOUND)[:2], (1, [cannot]))
        finally:
            os.chmod(self.data, 0o755)

    def test_records_that_cannot_be_read_are_no_missing_or_damaged_game(self):
        # A record that cannot be looked at or read for another reason than
        # its not being there says nothing of the game: every verb that
        # reads the state says the data folder cannot be read, with the
        # host's reason, and ends with status 2, never "needs-install" nor
        # "damaged: install again" (the user would install again). Root
        # runs it without the capabilities that pass over file modes.
        self.installed_and_built()
        game = os.path.join(self.data, "game")
        map_file = os.path.join(self.tmp, "Arena.qzx")
        write(map_file, b"HMZQ map")
        said = "Orindel: the data folder " + self.data + " cannot be read: Permission denied\n"
        # add-map looks at the record only (a map goes into any game installed).
        verbs = [("status",), ("play",), ("install", AMBT, VSPR, PATCH), ("build",)]
        for what, path, also in (("the install record unseen", game, [("add-map", map_file)]),
                                 ("the install record unread", os.path.join(game, "Orindel-install.json"), []),
                                 ("the built module unseen", os.path.join(self.data, "build/current"), [])):
            with self.subTest(what):
                mode = os.stat(path).st_mode
                os.chmod(path, 0)
                try:
                    for args in verbs + also:
                        self.assertEqual(self.run_cli(*args, prefix=BOUND), (2, [], said), args[0])
                finally:
                    os.chmod(path, mode)
                self.assertEqual(self.run_cli("status")[:2], (0, ["ready"]))
        # Not there is not installed, also where a folder on the way is a file.
        shutil.rmtree(game)
        write(game, b"")
        self.assertEqual(self.run_cli("status")[:2], (0, ["needs-install"]))

    def test_the_data_folder_from_the_environment(self):
        # Empty reads as unset: the current folder, which here holds a game,
        # is not taken for the data folder; the host's folder for
        # applications' data is, under this test's own home. On Linux the
        # XDG Base Directory Specification: "If $XDG_DATA_HOME is either not
        # set or empty, a default equal to $HOME/.local/share should be used."
        os.makedirs(os.path.join(self.tmp, "game"))
        write(os.path.join(self.tmp, "game/Orindel-install.json"), b"{}")
        home, xdg = os.path.join(self.tmp, "home"), os.path.join(self.tmp, "xdg")
        if sys.platform == "darwin":
            cases = (({"XDG_DATA_HOME": xdg}, os.path.join(home, "Library/Application Support/Orindel")),)
        else:
            cases = (({"XDG_DATA_HOME": xdg}, os.path.join(xdg, "Orindel")),
                     ({"XDG_DATA_HOME": ""}, os.path.join(home, ".local/share/Orindel")))
        # An installed game there reads as installed (and nothing is written
        # anywhere else when the default is wrong).
        installed = os.path.join(self.tmp, "installed")
        rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH, extra_env={"ORINDEL_DATA": installed})
        self.assertEqual(rc, 0, out)
        for env, data in cases:
            env = dict(env, ORINDEL_DATA="", HOME=home)
            self.assertEqual(self.run_cli("status", extra_env=env, cwd=self.tmp)[:2], (0, ["needs-install"]), data)
            shutil.copytree(installed, data, symlinks=True)
            self.assertEqual(self.run_cli("status", extra_env=env, cwd=self.tmp)[:2], (0, ["needs-build"]), data)
            shutil.rmtree(data)
        # Relative folders would change with the folder Orindel starts in
        # (XDG base directories: relative paths are invalid); a file is no
        # folder.
        plain = os.path.join(self.tmp, "plain")
        write(plain, b"")
        for env, err in (({"ORINDEL_DATA": "data"}, "ORINDEL_DATA must be an absolute path, not data"),
                         ({"XDG_DATA_HOME": "xdg"}, "XDG_DATA_HOME must be an absolute path, not xdg"),
                         ({"ORINDEL_DATA": plain}, "the data folder " + plain + " cannot be used: Not a directory")):
            for args in (["status"], ["build"]):
                self.assertEqual(self.run_cli(*args, extra_env=env, cwd=self.tmp), (2, [], "Orindel: " + err + "\n"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "data")))

    def refused(self, cases):
        """Each (data folder, what Orindel says) refused by every verb
        before anything in it is read, run or written."""
        def snapshot():
            seen = {}
            for folder, dirs, files in os.walk(self.tmp):
                for name in [folder] + [os.path.join(folder, f) for f in dirs + files]:
                    st = os.lstat(name)
                    seen[name] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns)
            return seen
        for data, said in cases:
            before = snapshot()
            for args in (["status"], ["play"], ["build"], ["install", AMBT, VSPR, PATCH], ["add-map", PATCH]):
                self.assertEqual(self.run_cli(*args, extra_env={"ORINDEL_DATA": data}), (2, [], "Orindel: " + said + "\n"),
                                 (data, args))
            self.assertEqual(snapshot(), before, data)

    def test_a_data_folder_others_can_change_is_refused(self):
        """A ready data folder of the user's own that others (the user's
        group among them) can change, or under a folder they can, also at
        the end of the user's own link, is refused. The user's own is made
        private."""
        self.install()
        self.assertEqual(os.stat(self.data).st_mode & 0o7777, 0o700)
        self.assertEqual(self.run_cli("build")[0], 0)
        self.assertEqual(self.run_cli("status")[:2], (0, ["ready"]))
        cases = []

        def open_to_others(folder, data, mode):
            cases.append((data, ("the data folder " + data if folder == data else
                                 "the folder " + folder + " on the way to the data folder " + data) +
                          " is writable by others (owner user %d, mode %04o): use a folder of your own "
                          "(chmod go-w it or choose another)" % (os.getuid(), mode)))
        for name, mode in (("everyone", 0o777), ("group", 0o775)):
            folder = os.path.join(self.tmp, name)
            shutil.copytree(self.data, folder, symlinks=True)
            os.chmod(folder, mode)
            open_to_others(folder, folder, mode)
        # The user's own, in a folder anyone may write.
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        inside = os.path.join(shared, "data")
        shutil.copytree(self.data, inside, symlinks=True)
        open_to_others(shared, inside, 0o777)
        # The user's own link to a folder anyone may write.
        link = os.path.join(self.tmp, "link")
        os.symlink(os.path.join(self.tmp, "everyone"), link)
        open_to_others(os.path.join(self.tmp, "everyone"), link, 0o777)
        self.refused(cases)

    def test_a_data_folder_of_another_user_is_refused(self):
        """A ready data folder that another local user (uid 65534) made
        first, or left in a sticky folder of theirs, or a link of theirs in
        the user's place of it, is refused."""
        if os.getuid() != 0:
            self.skipTest("making files of another user needs root")
        self.install()
        self.assertEqual(self.run_cli("build")[0], 0)
        # The other user's folder, made first and open to all.
        theirs = os.path.join(self.tmp, "theirs")
        shutil.copytree(self.data, theirs, symlinks=True)
        os.chmod(theirs, 0o777)
        for folder, _, files in os.walk(theirs):
            for name in [folder] + [os.path.join(folder, f) for f in files]:
                os.lchown(name, 65534, 65534)
        # The other user's link in place of the folder, to the user's own.
        linked = os.path.join(self.tmp, "linked")
        os.symlink(self.data, linked)
        os.lchown(linked, 65534, 65534)
        # The user's own in another user's sticky folder, which they may
        # empty and fill again.
        sticky = os.path.join(self.tmp, "sticky")
        os.mkdir(sticky)
        os.chmod(sticky, 0o1777)
        os.chown(sticky, 65534, 65534)
        in_sticky = os.path.join(sticky, "data")
        shutil.copytree(self.data, in_sticky, symlinks=True)
        owned = ": use a folder of your own (chown it or choose another)"
        self.refused(((theirs, "the data folder " + theirs + " is owned by user 65534 (mode 0777), not by you" + owned),
                      (linked, "the data folder " + linked + " is owned by user 65534 (mode 0777), not by you" + owned),
                      (in_sticky, "the folder " + sticky + " on the way to the data folder " + in_sticky +
                       " is owned by user 65534 (mode 1777), not by you" + owned)))

    def test_an_empty_path_names_no_file(self):
        for args in (["verify", "ambt", ""], ["install", AMBT, "", PATCH], ["add-map", ""]):
            self.assertEqual(self.run_cli(*args, cwd=AMBT)[:2], (2, ["no: an empty path names no file"]), args)

    def setup_logs(self):
        """The texts of the setup logs, oldest first."""
        logs = os.path.join(self.data, "logs")
        names = [os.path.join(logs, l) for l in os.listdir(logs) if l.startswith("setup-")]
        return [read(n) for n in sorted(names, key=lambda n: os.stat(n).st_mtime_ns)]

    def test_a_stop_says_why_and_its_log_keeps_it(self):
        kit = self.kit_copy("fail", 1)
        write(os.path.join(kit, "scripts/native_install.py"),
              b"print('install Ambt: reading', flush=True)\n"
              b"def read_tome():\n    raise ValueError('Installer Tome.zpa: bad block at 4096')\n"
              b"read_tome()\n")
        rc, out, _ = self.run_cli("install", AMBT, VSPR, PATCH, kit=kit)
        message = ("the installation stopped (exit 1): nothing was installed "
                   "(last output: ValueError: Installer Tome.zpa: bad block at 4096)")
        self.assertEqual((rc, out[0], out[1], out[-1]),
                         (1, "install Ambt: reading", "Traceback (most recent call last):", "no: " + message))
        self.assertEqual(self.setup_logs()[-1].splitlines()[-1], "stopped: " + message)

        rc, out, _ = self.run_cli("build")
        message = ("the installed game is incomplete (last output: " + os.path.join(self.data, "game/ambt.dat") +
                   " is missing: install the game again)")
        self.assertEqual((rc, out[-1]), (1, "no: " + message))
        self.assertEqual(self.setup_logs()[-1].splitlines()[-1], "stopped: " + message)

        for args, ready, message in ((["build"], "lifting the game code", "cancelled"),
                                     (["install", AMBT, VSPR, PATCH], "install Ambt: working",
                                      "cancelled: nothing was installed")):
            before = len(self.setup_logs())
            rc, out = self.cancel(args, signal.SIGTERM, ready)
            self.assertEqual((rc, out[-1]), (1, "no: " + message))
            logs = self.setup_logs()
            self.assertEqual(len(logs), before + 1)
            self.assertEqual(logs[-1].splitlines()[-1], "stopped: " + message)

    def test_replay_progress(self):
        lines = ("5 ?\nabc ?\nnoblank\n6 install Ambt: x\n7 Orindel game module 1: 8 jobs\n157 ?\n400 ?\n"
                 "401 compiling 10 files\n402 #stop\n500 compiled a\n503 #verified\n")
        rc, out, _ = self.run_cli("replay-progress", stdin=lines)
        self.assertEqual(rc, 0)
        self.assertEqual(out, [
            "0.0000 install 1 Installing Thornvale and patching it to 1.26a",
            "0.0100 install 1 Installed Amber Tide",
            "0.0300 lift 0 Recompiling game code…",
            "%.4f lift 0 Recompiling game code…" % (0.03 + 0.16 * 150 / 300),
            "0.1900 lift 1 Recompiling game code…",
            "0.2000 compile 0 Compiling the game: 0 of 10 files",
            "0.2000 compile 0 Compiling the game: 0 of 10 files",
            "%.4f compile 0 Compiling the game: 1 of 10 files" % (0.2 + 0.078),
            "1.0000 done 0 Ready",
        ])
        rc, out, _ = self.run_cli("replay-progress", "junk", "floor=0.5", "build", "estimate=x", "floor=0.9",
                                  stdin="0 ?\n0 lifting the game code\n299 ?\n300 ?\n")
        self.assertEqual(out, ["0.5000 lift 1 Recompiling game code…", "0.5000 lift 1 Recompiling game code…",
                               "0.5000 lift 1 Recompiling game code…", "0.5000 lift 1 Recompiling game code…"])
        rc, out, _ = self.run_cli("replay-progress", "build", "estimate=0.5", stdin="0 lifting the game code\n2.5 ?\n")
        self.assertEqual(out[1], "%.4f lift 0 Recompiling game code…" % (0.03 + 0.16 * 2.5 / 5))

    def test_replay_progress_never_moves_back(self):
        # Random script output in time order: the shown fraction and the
        # stage never move back, and done is final.
        import random
        rng = random.Random(5)
        events = ["install Ambt: a", "install Vspr: b", "patch 1.26a: c", "Orindel game module x: 2 jobs",
                  "prepared t", "lifting the game code", "compiling 7 files", "compiling x files", "compiled a.cpp",
                  "linking", "signing", "installing the module", "built: m", "noise", "?", "#stop", "#verified"]
        stages = ["install", "lift", "compile", "finish", "done"]
        for round in range(20):
            t, lines = 0.0, []
            for _ in range(60):
                t += rng.choice([0, 0.5, 7, 40])
                lines.append("%g %s" % (t, rng.choice(events[:-1] if rng.random() < 0.97 else events)))
            args = rng.choice([[], ["build"], ["estimate=5", "floor=0.3"]])
            rc, out, _ = self.run_cli("replay-progress", *args, stdin="\n".join(lines) + "\n")
            self.assertEqual((rc, len(out)), (0, len(lines)))
            shown = [float(l.split()[0]) for l in out]
            order = [stages.index(l.split()[1]) for l in out]
            self.assertEqual(shown, sorted(shown), lines)
            self.assertEqual(order, sorted(order), lines)
            if "done" in [l.split()[1] for l in out]:
                first = [l.split()[1] for l in out].index("done")
                self.assertTrue(all(l.startswith("1.0000 done 0 ") for l in out[first:]), out[first:])

    def test_real_table_refuses_other_inputs(self):
        self.assertEqual(self.run_cli("verify", "ambt", AMBT, exe=REAL_ORINDEL)[:2],
                         (1, ["no: not Thornvale: Amber Tide 1.21b (English): Orindel is verified with that version only"]))
        self.assertEqual(self.run_cli("install", AMBT, VSPR, PATCH, exe=REAL_ORINDEL)[:2],
                         (1, ["no: ambt: not Thornvale: Amber Tide 1.21b (English): Orindel is verified with that version only"]))
        self.assertEqual(self.run_cli("verify", "patch", PATCH, exe=REAL_ORINDEL)[1],
                         ["no: not Patch 1.26a (English): Orindel is verified with that version only"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
