"""The install rules and the Debian package of the built tree: file placement for a prefix under
DESTDIR, the systemd unit as systemd-analyze reads it, the package's contents and dependencies,
and the environment file against the README's settings table."""

import glob
import os
import re
import stat
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["SIDECAR_BUILD_DIR"]
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
README = os.environ["SIDECAR_README"]

UNIT = "lib/systemd/system/sidecar.service"
REQUIRED_SERVICE_SETTINGS = {
    "DynamicUser": "yes",
    "NoNewPrivileges": "yes",
    "ProtectSystem": "strict",
    "ProtectHome": "yes",
    "PrivateTmp": "yes",
    "Restart": "on-failure",
    # The default soft limit of 1,024 would hold about 450 viewers.
    "LimitNOFILE": "65536",
}


def run(args, env=None):
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(args, env=full_env, check=True, capture_output=True, text=True)


def install(prefix, destdir=None):
    run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix], env={"DESTDIR": destdir or ""})


def files_under(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def service_section(unit_text):
    """The [Service] section's settings, last assignment winning as in systemd."""
    settings, section = {}, None
    for line in unit_text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            settings[key.strip()] = value.strip()
    return settings


def readme_settings():
    """(name, default) for every variable of the README's settings table; a row naming several
    variables gives each its own default when the defaults are listed the same way."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    table = text.split("## Settings", 1)[1].split("\n## ", 1)[0]
    pairs = []
    for row in re.findall(r"^\|([^|]*)\|([^|]*)\|", table, re.M):
        names = re.findall(r"`([A-Z][A-Z0-9_]*)`", row[0])
        defaults = [d.strip() for d in row[1].split(",")]
        if len(defaults) != len(names):
            defaults = [None] * len(names)
        pairs.extend(zip(names, defaults))
    return pairs


class InstallPlacement(unittest.TestCase):
    # prefix -> where the environment file goes, by the GNU rules for the configuration directory.
    CASES = [
        ("/usr/local", "usr/local/etc/sidecar/sidecar.env"),
        ("/usr", "etc/sidecar/sidecar.env"),
        ("/opt/sidecar", "etc/opt/sidecar/sidecar/sidecar.env"),
    ]

    def test_each_prefix_puts_three_files_under_destdir_and_the_unit_names_them(self):
        for prefix, env_file in self.CASES:
            with self.subTest(prefix=prefix), tempfile.TemporaryDirectory() as destdir:
                install(prefix, destdir)
                under_prefix = prefix.lstrip("/")
                binary = os.path.join(under_prefix, "bin/sidecar")
                unit = os.path.join(under_prefix, UNIT)
                self.assertEqual(files_under(destdir), {binary, unit, env_file})

                self.assertTrue(os.access(os.path.join(destdir, binary), os.X_OK))
                env_mode = stat.S_IMODE(os.stat(os.path.join(destdir, env_file)).st_mode)
                self.assertEqual(env_mode, 0o600, "the file may hold the API token")
                with open(os.path.join(destdir, unit), encoding="utf-8") as f:
                    settings = service_section(f.read())
                self.assertEqual(settings["ExecStart"], os.path.join(prefix, "bin/sidecar"))
                self.assertEqual(settings["EnvironmentFile"], "-/" + env_file)

    def test_a_reinstall_keeps_an_edited_environment_file(self):
        with tempfile.TemporaryDirectory() as destdir:
            install("/usr", destdir)
            env_file = os.path.join(destdir, "etc/sidecar/sidecar.env")
            with open(env_file, "w", encoding="utf-8") as f:
                f.write("SIDECAR_PORT=9900\n")
            install("/usr", destdir)
            with open(env_file, encoding="utf-8") as f:
                self.assertEqual(f.read(), "SIDECAR_PORT=9900\n")


class SystemdUnit(unittest.TestCase):
    def test_the_installed_unit_verifies_cleanly_with_the_hardening_in_place(self):
        # A real prefix, not DESTDIR: verify checks that ExecStart's binary exists.
        with tempfile.TemporaryDirectory() as prefix:
            install(prefix)
            unit = os.path.join(prefix, UNIT)
            # Without a running systemd, verify still loads the unit and its dependencies from disk;
            # unknown keys and unparsable values come out as warnings, so any output is a fault.
            verified = subprocess.run(["systemd-analyze", "verify", "--man=no", unit],
                                      capture_output=True, text=True)
            self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
            with open(unit, encoding="utf-8") as f:
                settings = service_section(f.read())
            for key, value in REQUIRED_SERVICE_SETTINGS.items():
                self.assertEqual(settings.get(key), value, key)


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.TemporaryDirectory()
        run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.workdir.name])
        (cls.deb,) = glob.glob(os.path.join(cls.workdir.name, "*.deb"))

    @classmethod
    def tearDownClass(cls):
        cls.workdir.cleanup()

    def test_contents_are_the_binary_the_unit_and_a_conffile(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = {line.split()[-1] for line in listing.splitlines() if not line.startswith("d")}
        self.assertEqual(files, {"./usr/bin/sidecar", "./usr/" + UNIT, "./etc/sidecar/sidecar.env"})
        conffiles = run(["dpkg-deb", "-I", self.deb, "conffiles"]).stdout.split()
        self.assertEqual(conffiles, ["/etc/sidecar/sidecar.env"])

        unpacked = os.path.join(self.workdir.name, "unpacked")
        run(["dpkg-deb", "-x", self.deb, unpacked])
        with open(os.path.join(unpacked, "usr", UNIT), encoding="utf-8") as f:
            settings = service_section(f.read())
        self.assertEqual(settings["ExecStart"], "/usr/bin/sidecar")
        self.assertEqual(settings["EnvironmentFile"], "-/etc/sidecar/sidecar.env")

    def test_depends_names_ffmpeg_and_the_package_of_every_linked_library(self):
        depends = package_names(run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout)
        self.assertIn("ffmpeg", depends)
        self.assertIn("libssl3", depends)
        binary = os.path.join(BUILD_DIR, "sidecar")
        for library in re.findall(r"=> (/\S+)", run(["ldd", binary]).stdout):
            with self.subTest(library=library):
                self.assertTrue(names_satisfied_by(owning_package(library)) & depends)


def owning_package(path):
    # Merged /usr: a library may be registered under /lib or /usr/lib.
    real = os.path.realpath(path)
    for candidate in (path, real, re.sub(r"^/usr", "", real)):
        found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    raise AssertionError(f"no package owns {path}")


def names_satisfied_by(package):
    """The package's own name and the virtual names it provides (a library's shlibs may name one)."""
    return {package} | package_names(run(["dpkg-query", "-W", "-f", "${Provides}", package]).stdout)


def package_names(field):
    """The names in a Depends or Provides field, without their version constraints."""
    return {re.sub(r"\s*\(.*\)", "", entry).strip() for entry in field.split(",") if entry.strip()}


class EnvironmentFile(unittest.TestCase):
    def test_every_readme_setting_is_listed_commented_out_with_its_default(self):
        with tempfile.TemporaryDirectory() as destdir:
            install("/usr", destdir)
            with open(os.path.join(destdir, "etc/sidecar/sidecar.env"), encoding="utf-8") as f:
                text = f.read()
        self.assertNotRegex(text, r"(?m)^[A-Z]", "every setting stays at its built-in default")
        listed = dict(re.findall(r"(?m)^#([A-Z][A-Z0-9_]*)=(.*)$", text))
        settings = readme_settings()
        self.assertTrue(settings, "the README's settings table was not found")
        for name, default in settings:
            with self.subTest(name=name):
                self.assertIn(name, listed)
                if default == "unset":
                    self.assertEqual(listed[name], "")
                elif default is not None and " " not in default:
                    self.assertEqual(listed[name], default)


if __name__ == "__main__":
    unittest.main()
