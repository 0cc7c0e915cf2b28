"""Install records for the tests that set up an installed game by hand: a
record must read back whole (the known inputs' labels, the time), as an
earlier Orindel wrote it, or the game is taken as damaged."""
import json
import os
import shutil

# The labels of the tests' table (setup_tests.cmake) and of the game's
# (known_inputs_game.cpp).
TEST_LABELS = ("Test Amber Tide 1.0", "Test Veiled Spire 1.0", "Test Patch 1.0")
GAME_LABELS = ("Thornvale: Amber Tide 1.21b (English)", "Thornvale: The Veiled Spire 1.21b (English)",
               "Patch 1.26a (English)")


def whole_record(labels=TEST_LABELS):
    return json.dumps({"inputs": list(labels), "installed": "2026-12-16T17:50:12Z"})


def ready_data_folder(data, kit):
    """A data folder installed and built for kit, made by hand: status reads
    ready."""
    for name, text in (("game/Orindel-install.json", whole_record()), ("game/ambt.dat", "{}"),
                       ("build/current/thvl.dylib", "module"), ("build/current/stamp.txt", None)):
        os.makedirs(os.path.dirname(os.path.join(data, name)), exist_ok=True)
        if text is None:
            shutil.copy(os.path.join(kit, "stamp.txt"), os.path.join(data, name))
        else:
            with open(os.path.join(data, name), "w") as f:
                f.write(text)
