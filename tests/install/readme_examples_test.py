"""The README's examples for live nights and seasons, run as printed.

The systemd unit, the cron line and the two Slurm scripts are taken from README.md itself
(readme_block.py). The unit must pass `systemd-analyze verify` without a word; its command is
taken apart as systemd does (continued lines joined, %% and $$ unescaped, the words unquoted),
the cron line as cron does (five time fields, \\% unescaped, no bare %), and every shell
text must pass `sh -n` (`bash -n` for the Slurm scripts). Then each runs in a chroot that sees
the machine's /usr and /etc read-only and has its own /data, /var/log and /tmp: first on PATH
a `date` whose clock stands at a chosen moment, and at /usr/local/bin/serfold and on PATH as
`sbatch` stand-ins that note their arguments. The night directory must be the evening's date
at every moment from the evening to the next morning: a service started again after midnight
resumes the same night.

Running needs root (a private mount namespace and chroot); without it, or without
systemd-analyze, those tests are skipped with the reason.

usage: readme_examples_test.py [unittest arguments]
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_block  # noqa: E402

INSTALLED = "/usr/local/bin/serfold"
# (the moment, the night it belongs to): the evening's start, both sides of midnight, the
# morning's end, and the next evening.
MOMENTS = [("2026-12-21 18:00", "2026-12-21"), ("2026-12-21 23:59:59", "2026-12-21"),
           ("2026-12-22 00:00:01", "2026-12-21"), ("2026-12-22 02:30", "2026-12-21"),
           ("2026-12-22 06:59", "2026-12-21"), ("2026-12-22 18:00", "2026-12-22")]

# date at the moment $FAKE_NOW: the forms `date [+FORMAT]` and `date -d EXPR [+FORMAT]`
# (EXPR relative to that moment); any other use fails, so that none goes unnoticed.
FAKE_DATE = r"""#!/bin/sh
case $1 in
  -d) expr=$2; shift 2 ;;
  --date=*) expr=${1#--date=}; shift ;;
  +*|"") expr= ;;
  *) echo "fake date: unexpected arguments: $*" >&2; exit 2 ;;
esac
case $1 in
  +*|"") ;;
  *) echo "fake date: unexpected arguments: $*" >&2; exit 2 ;;
esac
exec /usr/bin/date -d "$FAKE_NOW $expr" "$@"
"""

# A program that notes how it was called: its path and arguments, NUL-separated, one file a
# call in /tmp/calls/NAME/, and a line on standard output and on standard error.
FAKE_PROGRAM = r"""#!/bin/sh
calls=/tmp/calls/$(basename "$0")
mkdir -p "$calls"
n=$(ls "$calls" | wc -l)
printf '%s\0' "$0" "$@" >"$calls/$n"
echo "$(basename "$0") stand-in: standard output"
echo "$(basename "$0") stand-in: standard error" >&2
"""

# Builds the chroot's mounts in a private mount namespace and runs the command in it: the
# machine's /usr and /etc read-only, a tmpfs over /usr/local/bin with the serfold stand-in.
IN_CHROOT = r"""
set -e
root=$1; shift
mount --bind /usr "$root/usr"
mount -o remount,bind,ro "$root/usr"
mount -t tmpfs -o mode=755 tmpfs "$root/usr/local/bin"
cp "$root/stand-ins/serfold" "$root/usr/local/bin/serfold"
mount --bind /etc "$root/etc"
mount -o remount,bind,ro "$root/etc"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
exec chroot "$root" "$@"
"""


def systemd_words(value):
    """ExecStart's value as systemd takes it apart into the program's arguments."""
    # Specifiers: only %% is used; any other would be replaced by systemd.
    if re.search(r"%[^%]", value.replace("%%", "")):
        raise AssertionError("a systemd specifier other than %%%% in: %s" % value)
    # Variables: ${NAME} anywhere and $NAME as a whole word would be replaced; $$ is a $.
    words = shlex.split(value.replace("%%", "%"))
    for word in words:
        if re.search(r"(?<!\$)\$\{", word) or re.fullmatch(r"\$[A-Za-z_]\w*", word):
            raise AssertionError("systemd would expand a variable in: %s" % word)
    return [w.replace("$$", "$") for w in words]


def unit_settings(text):
    """The unit file's (section, key, value) lines, continued lines joined as systemd does."""
    text = re.sub(r"\\\n", " ", text)
    settings, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, value = line.split("=", 1)
        settings.append((section, key.strip(), value.strip()))
    return settings


def cron_command(line):
    """The time fields and the shell command that cron runs for one crontab line."""
    fields = line.split(None, 5)
    command = fields[5]
    # cron turns a bare % into a line break (the rest becomes standard input).
    if re.search(r"(?<!\\)%", command):
        raise AssertionError("an unescaped %% in the cron command: %s" % command)
    return fields[:5], command.replace("\\%", "%")


def check_syntax(test, shell, text):
    result = subprocess.run([shell, "-n", "-c", text], capture_output=True, text=True)
    test.assertEqual((result.returncode, result.stderr), (0, ""), "%s -n: %s" % (shell, text))


def chroot_reason():
    """Why the chroot cannot be made here, or None."""
    if os.geteuid() != 0:
        return "not root: no private mount namespace or chroot"
    for tool in ["unshare", "chroot"]:
        if not shutil.which(tool):
            return "%s is not installed" % tool
    r = subprocess.run(["unshare", "--mount", "true"], capture_output=True, text=True)
    if r.returncode != 0:
        return "unshare --mount fails here: %s" % r.stderr.strip()
    if not os.path.isdir("/usr/local/bin"):
        return "no /usr/local/bin to cover"
    return None


class Chroot:
    """A scratch root for one test: stand-ins, /data, /var/log and /tmp of its own."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="serfold-examples-")
        self.root = os.path.join(self.dir, "root")
        for d in ["usr", "etc", "dev", "proc", "data", "var/log", "tmp", "root", "fake",
                  "stand-ins"]:
            os.makedirs(os.path.join(self.root, d))
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        # The machine's top-level links into /usr (merged /usr), or its directories.
        for d in ["bin", "sbin", "lib", "lib32", "lib64", "libx32"]:
            path = "/" + d
            if os.path.islink(path):
                os.symlink(os.readlink(path), os.path.join(self.root, d))
            elif os.path.isdir(path):
                raise unittest.SkipTest("/%s is no link into /usr here" % d)
        self.write("fake/date", FAKE_DATE, 0o755)
        self.write("fake/sbatch", FAKE_PROGRAM, 0o755)
        self.write("stand-ins/serfold", FAKE_PROGRAM, 0o755)

    def write(self, path, text, mode=0o644):
        path = os.path.join(self.root, path)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def run(self, args, now="2026-12-21 18:00", env=None, cwd="/root"):
        """Runs args in the chroot, with the clock at `now`; returns the finished process."""
        environment = {"PATH": "/fake:/usr/local/bin:/usr/bin:/bin", "HOME": "/root",
                       "TZ": "UTC", "LANG": "C.UTF-8", "FAKE_NOW": now, **(env or {})}
        command = ["/usr/bin/env", "-i", *("%s=%s" % kv for kv in environment.items()),
                   "/bin/sh", "-c", 'cd "$0" && exec "$@"', cwd, *args]
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               IN_CHROOT, "in-chroot", self.root, *command],
                              capture_output=True, text=True, timeout=60)

    def calls(self, name):
        """Each call of the stand-in `name` so far, as [path, arguments...], in order."""
        d = self.path("/tmp/calls/" + name)
        if not os.path.isdir(d):
            return []
        result = []
        for n in sorted(os.listdir(d), key=int):
            with open(os.path.join(d, n)) as f:
                result.append(f.read().split("\0")[:-1])
        shutil.rmtree(d)
        return result

    def close(self):
        shutil.rmtree(self.dir)


class Examples(unittest.TestCase):
    def setUp(self):
        reason = chroot_reason()
        self.chroot = None
        if reason is None:
            self.chroot = Chroot()
            self.addCleanup(self.chroot.close)

    def need_chroot(self):
        if self.chroot is None:
            self.skipTest(chroot_reason() + "; the examples were not run")
        return self.chroot

    def test_every_example_is_tested(self):
        """The README's marked examples are the ones these tests run, and none of the
        service examples runs a binary of the build tree."""
        self.assertEqual(set(readme_block.names()) - {"deb-package", "install"},
                         {"systemd-unit", "cron", "slurm-submit", "slurm-job"})
        for name in ["systemd-unit", "cron", "slurm-job"]:
            text = readme_block.block(name)
            self.assertIn(INSTALLED, text, name)
            self.assertNotIn("build/serfold", text, name)

    def serfold_night(self, chroot, expected_night):
        """The one serfold call since the last look: the installed binary, its night."""
        calls = chroot.calls("serfold")
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(calls[0][0], INSTALLED)
        self.assertEqual(calls[0][-4:], ["1920", "1080", "/data/night/" + expected_night, "sl"])
        return calls[0]

    def test_systemd_unit(self):
        text = readme_block.block("systemd-unit")
        first = text.splitlines()[0]
        self.assertRegex(first, r"^# /etc/systemd/system/[\w-]+\.service$")
        unit_name = os.path.basename(first[2:])
        settings = unit_settings(text)
        exec_start = [v for s, k, v in settings if (s, k) == ("Service", "ExecStart")]
        self.assertEqual(len(exec_start), 1)
        words = systemd_words(exec_start[0])
        self.assertEqual(words[:2], ["/bin/sh", "-c"])
        self.assertEqual(len(words), 3, words)
        check_syntax(self, "sh", words[2])
        # Status 1 and the signals' statuses are not restarted; a crash is.
        self.assertIn(("Service", "Restart", "on-failure"), settings)
        self.assertIn(("Service", "SuccessExitStatus", "1 129 130 143"), settings)

        with self.subTest("systemd-analyze verify"):
            if not shutil.which("systemd-analyze"):
                self.skipTest("systemd-analyze is not installed (package systemd)")
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, unit_name)
                with open(path, "w") as f:
                    f.write(text)
                r = subprocess.run(["systemd-analyze", "verify", path], capture_output=True,
                                   text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        chroot = self.need_chroot()
        for now, night in MOMENTS:
            with self.subTest(now=now):
                r = chroot.run(words, now=now)
                self.assertEqual(r.returncode, 0, r.stderr)
                call = self.serfold_night(chroot, night)
                self.assertEqual(call[1:4], ["--watch", "--until", "07:00"])
                self.assertIn("--no-preview", call)
        # The clock of the stand-in date is what decides: the plain date of the moment
        # would have named the next day after midnight.
        r = chroot.run(["date", "+%F"], now="2026-12-22 02:30")
        self.assertEqual(r.stdout, "2026-12-22\n")

    def test_cron_line(self):
        lines = readme_block.block("cron").splitlines()
        self.assertEqual(len(lines), 1)
        times, command = cron_command(lines[0])
        self.assertEqual(times, ["0", "18", "*", "*", "*"])
        check_syntax(self, "sh", command)

        chroot = self.need_chroot()
        for now, night in MOMENTS:
            with self.subTest(now=now):
                r = chroot.run(["/bin/sh", "-c", command], now=now)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
                call = self.serfold_night(chroot, night)
                self.assertEqual(call[1:4], ["--watch", "--until", "07:00"])
        # Both of serfold's streams went to the log, once per run.
        with open(chroot.path("/var/log/serfold.log")) as f:
            log = f.read().splitlines()
        self.assertEqual(log, ["serfold stand-in: standard output",
                               "serfold stand-in: standard error"] * len(MOMENTS))

    def test_slurm_scripts(self):
        submit = readme_block.block("slurm-submit")
        job = readme_block.block("slurm-job")
        for text in [submit, job]:
            self.assertEqual(text.splitlines()[0], "#!/bin/bash")
            check_syntax(self, "bash", text)
        names = [re.match(r"# ([\w.-]+\.sh)\b", t.splitlines()[1]).group(1) for t in [submit, job]]
        # The #SBATCH lines, as sbatch reads them: up to the first line that is a command.
        directives = []
        for line in job.splitlines()[1:]:
            if line.strip() and not line.startswith("#"):
                break
            if line.startswith("#SBATCH"):
                directives += line.split()[1:]
        cpus = [d.split("=", 1)[1] for d in directives if d.startswith("--cpus-per-task=")]
        self.assertEqual(len(cpus), 1, directives)

        chroot = self.need_chroot()
        chroot.write("root/" + names[0], submit, 0o755)
        chroot.write("root/" + names[1], job, 0o755)
        # No nights: nothing is submitted, and the wrapper says so.
        os.makedirs(chroot.path("/data/season"))
        r = chroot.run(["/root/" + names[0]])
        self.assertEqual(r.returncode, 1)
        self.assertIn("no night directories", r.stderr)
        self.assertEqual(chroot.calls("sbatch"), [])

        nights = ["2026-12-19", "2026-12-20", "2026-12-21"]
        for night in nights:
            os.makedirs(chroot.path("/data/season/" + night))
        with open(chroot.path("/data/season/2026-notes.txt"), "w") as f:
            f.write("a file, not a night\n")
        os.makedirs(chroot.path("/data/season/2025-12-31"))  # another season
        r = chroot.run(["/root/" + names[0]])
        self.assertEqual(r.returncode, 0, r.stderr)
        submitted = chroot.calls("sbatch")
        self.assertEqual(len(submitted), 1)
        paths = ["/data/season/%s/" % n for n in nights]
        self.assertEqual(submitted[0][1:], ["--array=0-%d" % (len(nights) - 1), names[1], *paths])

        # Each task of the array, as Slurm starts it: the script with its arguments.
        task_args = submitted[0][3:]
        for task in range(len(nights)):
            r = chroot.run(["/bin/bash", "/root/" + names[1], *task_args],
                           env={"SLURM_ARRAY_TASK_ID": str(task), "SLURM_CPUS_PER_TASK": cpus[0]})
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(chroot.calls("serfold"),
                             [[INSTALLED, "--no-preview", "--threads=" + cpus[0], "1920", "1080",
                               paths[task], "avr"]])


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
