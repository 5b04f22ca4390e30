"""The login item on Linux: an XDG autostart entry written at start and refreshed after a move."""

import os
import shutil

from conftest import LAUNCHER, read_text, running


def test_autostart_entry_installed_then_refreshed_after_a_move(tmp_path):
    first = tmp_path / "first place" / "corvia-files-launcher"
    moved = tmp_path / "moved" / "corvia-files-launcher"
    for path in (first, moved):
        path.parent.mkdir()
        shutil.copy(LAUNCHER, path)
    config = tmp_path / "home" / ".config"
    entry = config / "autostart" / "com.corvia.files.desktop"
    env = {"CORVIA_NO_AUTOSTART": "", "XDG_CONFIG_HOME": str(config)}

    with running(tmp_path, folder=tmp_path / "folder", executable=first, env=env) as launcher:
        assert "login item installed\n" in launcher.log()
    text = read_text(entry)
    assert f'\nExec="{first}" --login\n' in text
    assert text.startswith("[Desktop Entry]\nType=Application\nName=Corvia Files\n")

    with running(tmp_path, folder=tmp_path / "folder", executable=moved, env=env) as launcher:
        assert f"login item path refreshed -> {moved}\n" in launcher.log()
    assert f'\nExec="{moved}" --login\n' in read_text(entry)

    entry.unlink()
    with running(tmp_path, folder=tmp_path / "folder", executable=moved,
                 env={**env, "CORVIA_NO_AUTOSTART": "1"}):
        pass
    assert not entry.exists(), "CORVIA_NO_AUTOSTART leaves the login item alone"


def test_a_launcher_in_its_build_folder_adds_a_login_item_only_when_asked(tmp_path):
    config = tmp_path / "home" / ".config"
    entry = config / "autostart" / "com.corvia.files.desktop"
    env = {"CORVIA_NO_AUTOSTART": "", "XDG_CONFIG_HOME": str(config)}

    with running(tmp_path, folder=tmp_path / "folder", env=env) as launcher:
        assert "login item not added: running from the build folder (--login-item on adds it)\n" in launcher.log()
    assert not entry.exists()

    with running(tmp_path, folder=tmp_path / "folder", env=env, args=("--login", "--login-item", "on")) as launcher:
        assert "login item installed\n" in launcher.log()
    assert f'\nExec="{os.path.realpath(LAUNCHER)}" --login\n' in read_text(entry)
