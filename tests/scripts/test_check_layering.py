"""scripts/check-layering on the real tree and on small planted trees."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-layering"


def run(root):
    return subprocess.run([str(SCRIPT), "--root", str(root), "--rules", str(ROOT / "scripts" / "layering.rules")],
                          capture_output=True, text=True, check=False)


def plant(root, path, text):
    file = root / path
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text(text)


def test_the_tree_keeps_its_layers():
    result = run(ROOT)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("source, include, allowed", [
    ("core/blockstore/A.cpp", "core/runtime/Hex.h", True),
    ("core/blockstore/A.cpp", "core/blockstore/B.h", True),
    ("core/blockstore/A.cpp", "core/session/ConfigStore.h", False),
    ("core/blockstore/A.cpp", "core/transfer/BlockTransfer.h", False),
    ("core/runtime/A.h", "core/session/FilesystemInfo.h", False),
    ("core/runtime/A.h", "platform/shell/ShellNotifications.h", True),
    ("core/runtime/A.h", "platform/fskit/KitFileSystem.h", False),
    ("core/watch/A.cpp", "core/model/MessageCodec.h", False),
    ("core/transfer/A.cpp", "core/vfs/CurrentCloudifyState.h", False),
    ("core/vfs/A.cpp", "core/transfer/BlockTransfer.h", True),
    ("core/cloudify/A.cpp", "core/drive/WinCBFS.h", False),
    ("core/drive/A.cpp", "platform/fskit/KitFileSystem.h", True),
    ("platform/fskit/A.cpp", "core/runtime/Hex.h", False),
    ("tests/blockstore/a_test.cpp", "tests/support/stores/StoreTestSupport.h", True),
    ("tests/blockstore/a_test.cpp", "core/session/ConfigStore.h", False),
    ("tests/transfer/a_test.cpp", "tests/transfer/TransferTestService.h", True),
    ("tests/support/core/A.h", "core/blockstore/CacheManager.h", False),
    ("bench/session/a_bench.cpp", "tests/support/service/LocalService.h", True),
    ("bench/blockstore/a_bench.cpp", "core/transfer/BlockTransfer.h", False),
    ("tools/ostrel/A.cpp", "platform/fskit/KitLog.h", True),
    ("tools/ostrel/A.cpp", "core/runtime/Hex.h", False),
    ("tools/ostrel/A.cpp", "gui/NimboraUI.h", False),
    ("tests/ostrel/a_test.cpp", "tools/ostrel/DriverTool.h", True),
    ("tests/ostrel/a_test.cpp", "core/runtime/Hex.h", False),
    ("tests/fskit/a_test.cpp", "tests/support/fuse/FuseTestSupport.h", True),
    ("tests/drive/a_test.cpp", "tests/support/drive/DriveTestSupport.h", True),
    ("tests/vfs/a_test.cpp", "tests/support/drive/DriveTestSupport.h", False),
    ("tests/support/fuse/A.h", "core/runtime/Hex.h", False),
    ("gui/bridge/A.cpp", "core/facade/CoreEntry.h", True),
    ("gui/bridge/A.cpp", "core/runtime/FilesystemInfo.h", True),
    ("gui/bridge/A.cpp", "core/session/ConfigStore.h", False),
    ("gui/bridge/A.cpp", "core/vfs/MountPointRecord.h", False),
    ("gui/bridge/A.cpp", "core/cloudify/CloudifyJob.h", False),
    ("gui/bridge/A.h", "core/blockstore/UuidRecordStore.h", False),
    ("gui/bridge/A.cpp", "platform/shell/ShellNotifications.h", False),
    ("gui/bridge/A.cpp", "gui/NimboraUI.h", False),
    ("gui/A.cpp", "gui/bridge/User.h", True),
    ("core/facade/A.cpp", "gui/bridge/User.h", False),
    ("tests/bridge/a_test.cpp", "gui/bridge/User.h", True),
    ("tests/bridge/a_test.cpp", "tests/support/service/LocalService.h", True),
    ("tests/bridge/a_test.cpp", "gui/NimboraUI.h", False),
    ("core/vfs/A.cpp", "platform/files/DescriptorFiles.h", True),
    ("core/runtime/A.cpp", "platform/files/SystemError.h", True),
    ("platform/fskit/A.cpp", "platform/files/SystemError.h", True),
    ("tools/ostrel/A.cpp", "platform/files/SystemError.h", True),
    ("platform/files/A.cpp", "platform/shell/FileDescriptor.h", False),
    ("platform/files/A.cpp", "core/runtime/Log.h", False),
    ("gui/bridge/A.cpp", "platform/files/SystemError.h", False),
])
def test_an_include_passes_only_when_its_folder_may_use_it(tmp_path, source, include, allowed):
    plant(tmp_path, source, f'#include <vector>\n#include "{include}"\n')
    result = run(tmp_path)
    if allowed:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert result.stdout.startswith(f"{source}:2: includes \"{include}\"")


@pytest.mark.parametrize("folder, links, allowed", [
    ("core/blockstore", "nimbora_model nimbora_runtime", True),
    ("core/blockstore", "nimbora_runtime nimbora_session", False),
    ("core/blockstore", "nimbora_platform_fskit", False),
    ("tools/ostrel", "nimbora_platform_fskit", True),
    ("tools/ostrel", "nimbora_runtime", False),
    ("gui/bridge", "nimbora_facade nimbora_runtime", True),
    ("gui/bridge", "nimbora_facade nimbora_session", False),
    ("core/facade", "nimbora_bridge", False),
])
def test_a_library_links_only_the_layers_below(tmp_path, folder, links, allowed):
    plant(tmp_path, f"{folder}/CMakeLists.txt",
          f"# links nimbora_vfs in a comment only\nnimbora_library(nimbora_x\n    PUBLIC_DEPS {links})\n")
    result = run(tmp_path)
    assert (result.returncode == 0) == allowed, result.stdout
    if not allowed:
        assert result.stdout.startswith(f"{folder}/CMakeLists.txt:3: links nimbora_")


def test_unreadable_rules_are_an_error_of_their_own(tmp_path):
    result = subprocess.run([str(SCRIPT), "--root", str(tmp_path), "--rules", str(tmp_path / "none")],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 2


@pytest.mark.parametrize("source, header, allowed", [
    ("core/vfs/A.cpp", "unistd.h", False),
    ("core/vfs/A.cpp", "sys/stat.h", False),
    ("core/drive/A.h", "linux/openat2.h", False),
    ("core/blockstore/A.cpp", "dirent.h", False),
    ("core/session/A.cpp", "netinet/in.h", False),
    ("core/runtime/A.cpp", "pthread.h", False),
    ("core/vfs/A.cpp", "cstdio", True),
    ("core/vfs/A.cpp", "openssl/evp.h", True),
    ("core/vfs/A.cpp", "zlib.h", True),
    ("core/vfs/A.cpp", "system_error", True),
    ("core/session/TlsStream.cpp", "sys/socket.h", True),  # on the list, with its reason
    ("core/watch/DirListing.cpp", "dirent.h", True),
    ("platform/files/A.cpp", "fcntl.h", True),  # the platform is where the system is reached
    ("gui/shell/A.cpp", "unistd.h", True),
    ("tests/vfs/a_test.cpp", "sys/stat.h", True),
])
def test_a_core_file_includes_system_headers_only_when_listed(tmp_path, source, header, allowed):
    plant(tmp_path, source, f"#include <vector>\n#include <{header}>\n")
    result = run(tmp_path)
    if allowed:
        assert result.returncode == 0, result.stdout
    else:
        assert result.returncode == 1
        assert result.stdout.startswith(f"{source}:2: includes <{header}>: the core reaches the system")


def test_a_listed_file_without_system_headers_is_reported(tmp_path):
    plant(tmp_path, "core/session/TlsStream.cpp", "#include <vector>\n")
    result = run(tmp_path)
    assert result.returncode == 1
    assert result.stdout.startswith("core/session/TlsStream.cpp:1: listed as including system headers, "
                                    "but includes none")


def test_the_system_list_of_a_trees_own_rules_names_existing_files(tmp_path):
    rules = tmp_path / "scripts" / "layering.rules"
    plant(tmp_path, "scripts/layering.rules",
          "core/runtime:\nsystem core/runtime/Gone.cpp: a file since removed\n"
          "system core/runtime/Here.cpp: a file that stays\n")
    plant(tmp_path, "core/runtime/Here.cpp", "#include <unistd.h>\n")
    result = subprocess.run([str(SCRIPT), "--root", str(tmp_path), "--rules", str(rules)],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "core/runtime/Gone.cpp:0: listed as including system headers, but there is no such file"]


@pytest.mark.parametrize("line", [
    "system core/runtime/A.cpp:",            # no reason
    "system core/runtime/A.cpp:   ",
    "system gui/A.cpp: only the core is listed",
])
def test_a_system_entry_needs_a_core_file_and_a_reason(tmp_path, line):
    plant(tmp_path, "rules", f"core/runtime:\n{line}\n")
    result = subprocess.run([str(SCRIPT), "--root", str(tmp_path), "--rules", str(tmp_path / "rules")],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 2
    assert "expected 'system core/<file>: <why" in result.stderr


def test_the_trees_system_list_is_short_and_gives_every_reason():
    text = (ROOT / "scripts" / "layering.rules").read_text()
    entries = [line.split(":", 1) for line in text.splitlines() if line.startswith("system ")]
    assert 0 < len(entries) <= 20
    assert all(len(reason.strip()) > 20 for _, reason in entries)
