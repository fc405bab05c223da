"""The built program when its surroundings fail it, run as a user's shell
runs it: from sh, with every signal at its default.

Every run is at the worked example's clock, held still by a preloaded time()
(libfaketime opens files of its own, which would take the descriptors these
tests close), in a fresh folder. Each case checks the status, both outputs,
and what the folder holds afterwards: the whole piece, or exactly what was
there before, an older piece byte for byte or nothing. A piece is never left
cut short under its name, and nothing at the name is written through.

usage: faults.py TOMBREL
"""

import concurrent.futures
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import fixed_clock  # noqa: E402
import worked_example  # noqa: E402

PROGRAM = ""
NAME = worked_example.NAME
REPORT = worked_example.report(NAME).encode()
# What a killed run may leave: the file it was writing, never under the name.
PART = re.compile(re.escape(NAME) + r"\.tombrel-[0-9]+\.part")
SIGPIPE, SIGXFSZ = 13, 25
# A write cut short every this many bytes, besides the first and last bytes.
WRITE_FAILURE_STRIDE = 97
RUNS_AT_ONCE = 300

# Hands every allocation on to the C library's allocator (or a sanitizer's
# that stands in for it), but refuses every realloc, so that the stream gets
# no block (REFUSE_STREAM), or every malloc of 16 KiB or more once the
# stream has its block, as the file's bytes are (REFUSE_BYTES): nothing else
# in a run asks for that much.
REFUSING_ALLOCATOR = """
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

static int stream_started;

void *realloc(void *memory, size_t size) {
    static void *(*next)(void *, size_t);
    if (!next) next = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
#ifdef REFUSE_STREAM
    if (!stream_started) return NULL;
#endif
    stream_started = 1;
    return next(memory, size);
}

void *malloc(size_t size) {
    static void *(*next)(size_t);
    if (!next) next = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
#ifdef REFUSE_BYTES
    if (stream_started && size >= 16 * 1024) return NULL;
#endif
    return next(size);
}
"""


class Outcome:
    def __init__(self, result, files):
        self.status = result.returncode
        self.stdout = result.stdout
        self.stderr = result.stderr
        self.files = files

    def __repr__(self):
        return f"status {self.status}, stdout {self.stdout[-80:]!r}, stderr {self.stderr!r}, files {sorted(self.files)}"


def files_of(folder):
    """What the folder holds: a regular file's bytes, or what else is there."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        mode = os.lstat(path).st_mode
        if stat.S_ISREG(mode):
            with open(path, "rb") as f:
                found[name] = f.read()
        elif stat.S_ISLNK(mode):
            found[name] = f"link to {os.readlink(path)}"
        elif stat.S_ISDIR(mode):
            found[name] = f"folder of {sorted(os.listdir(path))}"
        else:
            found[name] = f"mode {stat.S_IFMT(mode):o}"
    return found


# What a folder holds before a run.
def empty(folder):
    pass


def older_piece(folder):
    with open(os.path.join(folder, NAME), "wb") as f:
        f.write(Faults.older)


class Faults(unittest.TestCase):
    piece = b""  # the worked example's piece
    older = b""  # another second's piece, standing under the name as a run in that second would leave it

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.environment = dict(os.environ, TZ="UTC", LD_PRELOAD=fixed_clock.build(cls.scratch.name))
        whole = cls.run_in(empty)
        assert whole.status == 0 and list(whole.files) == [NAME], whole
        cls.piece = whole.files[NAME]
        other = dict(cls.environment, LD_PRELOAD=fixed_clock.build(cls.scratch.name, worked_example.CLOCK + 1))
        cls.older = cls.run_in(empty, environment=other).files.popitem()[1]
        assert cls.older != cls.piece
        cls.calls = cls.piece_calls()

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    @classmethod
    def run_in(cls, before, under="", redirect="", stdout=subprocess.PIPE, environment=None, prefix="",
               program=None, scratch=None):
        """Runs the program from sh in a fresh folder that `before` filled:
        `prefix` is shell code run first, `under` a command that runs it,
        `redirect` redirections of its own, `stdout` where its output goes."""
        with tempfile.TemporaryDirectory(dir=scratch or cls.scratch.name) as folder:
            before(folder)
            result = subprocess.run(["sh", "-c", f'{prefix} exec {under} "$0" {redirect}', program or PROGRAM],
                                    cwd=folder, env=environment or cls.environment, stdout=stdout,
                                    stderr=subprocess.PIPE, timeout=60, check=False)
            return Outcome(result, files_of(folder))

    def run_with_reader_gone(self, before, **how):
        """Runs the program with its standard output a pipe whose reader
        has gone."""
        reading, writing = os.pipe()
        os.close(reading)
        try:
            return self.run_in(before, stdout=writing, **how)
        finally:
            os.close(writing)

    def run_in_read_only_folder(self, before):
        """Runs the program in a folder it may read but not write. Root may
        write anywhere, so then it runs as nobody, from a copy of it and of
        the clock's library that nobody can reach."""
        with tempfile.TemporaryDirectory() as reachable:
            os.chmod(reachable, 0o755)
            program = shutil.copy(PROGRAM, reachable)
            clock = shutil.copy(fixed_clock.build(self.scratch.name), reachable)
            nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups" if os.geteuid() == 0 else ""

            def read_only(folder):
                before(folder)
                os.chmod(folder, 0o555)

            return self.run_in(read_only, under=nobody, program=program, scratch=reachable,
                               environment=dict(self.environment, LD_PRELOAD=clock))

    @classmethod
    def piece_calls(cls):
        """Which of the run's openat, write, close and rename calls, counted
        per call from 1 as strace counts them, are the piece's."""
        log = os.path.join(cls.scratch.name, "calls.log")
        cls.run_in(empty, under=f"strace -o {log} -e trace=openat,write,close,rename")
        counts, calls, descriptor = {}, {"write": []}, None
        with open(log) as lines:
            for line in lines:
                call = re.match(r"(\w+)\((.*)\) += (-?\d+)", line)
                if not call:
                    continue
                name, arguments, result = call.groups()
                counts[name] = counts.get(name, 0) + 1
                if name == "openat" and ".part\"" in arguments:
                    calls["openat"], descriptor = counts[name], result
                elif name == "write" and arguments.startswith(f"{descriptor},"):
                    calls["write"].append(counts[name])
                elif name == "close" and arguments == descriptor:
                    calls["close"] = counts[name]
                elif name == "rename":
                    calls["rename"] = counts[name]
        assert len(calls) == 4 and calls["write"], calls
        return calls

    @staticmethod
    def inject(call, what, when):
        """strace, making the call numbered `when` do `what`. LeakSanitizer,
        in a sanitized build, cannot work under ptrace."""
        return (f'strace -qq -o /dev/null -E "ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0" '
                f"-e trace={call} -e inject={call}:{what}:when={when}")

    def expect(self, outcome, before, status, stdout=REPORT, why=""):
        """`why` is the line on standard error. A failed run leaves the
        folder as it was."""
        self.assertEqual(outcome.status, status, outcome)
        self.assertEqual(outcome.stdout, stdout)
        self.assertEqual(outcome.stderr, f"tombrel: {why}\n".encode() if why else b"")
        if status == 0:
            self.assertEqual(outcome.files, {NAME: self.piece})
        else:
            self.assertEqual(outcome.files, {} if before is empty else {NAME: self.older})

    def expect_not_written(self, outcome, before, reason):
        self.expect(outcome, before, 255, REPORT + f"Error writing file {NAME}.\n".encode(),
                    f"cannot write {NAME}: {reason}")

    def expect_not_created(self, outcome, before, reason):
        self.expect(outcome, before, 1, REPORT + f"Error opening file {NAME}.\n".encode(),
                    f"cannot create {NAME}: {reason}")

    def test_runs_with_the_signals_at_their_defaults(self):
        # Python ignores SIGPIPE itself; the program starts as a shell starts
        # it, with both signals at their defaults, as the shell that becomes
        # the program shows first. Neither signal then ends the run: a
        # file-size limit costs the piece, a reader gone away the report.
        ignored = 'grep "^SigIgn:" /proc/$$/status >&2;'
        cases = [("a file-size limit", SIGXFSZ,
                  lambda: self.run_in(empty, prefix=ignored, under="prlimit --fsize=4096"),
                  255, f"cannot write {NAME}: File too large"),
                 ("a reader gone away", SIGPIPE, lambda: self.run_with_reader_gone(empty, prefix=ignored),
                  0, "cannot write the report: Broken pipe")]
        for what, signal, run, status, why in cases:
            with self.subTest(what):
                outcome = run()
                first, _, said = outcome.stderr.partition(b"\n")
                mask = int(first.split()[1], 16)
                self.assertFalse(mask >> (signal - 1) & 1, f"the run started with signal {signal} ignored: {first}")
                self.assertEqual(outcome.status, status, outcome)
                self.assertEqual(said, f"tombrel: {why}\n".encode())

    def test_a_write_that_fails_leaves_what_was_there(self):
        cases = [("a file-size limit", "prlimit --fsize=4096", "File too large"),
                 ("a full disk", self.inject("write", "error=ENOSPC", self.calls["write"][0]),
                  "No space left on device")]
        cases += [(f"EIO at write {k} of the file", self.inject("write", "error=EIO", k), "Input/output error")
                  for k in self.calls["write"]]
        cases += [("EIO at its close", self.inject("close", "error=EIO", self.calls["close"]), "Input/output error")]
        for before in [empty, older_piece]:
            for what, under, reason in cases:
                with self.subTest(what, before=before.__name__):
                    self.expect_not_written(self.run_in(before, under=under), before, reason)

    def test_a_piece_that_cannot_be_put_under_its_name_leaves_what_was_there(self):
        cases = [("no memory to create the file", "openat", "ENOMEM", "Cannot allocate memory"),
                 ("the rename refused", "rename", "EACCES", "Permission denied")]
        for before in [empty, older_piece]:
            for what, call, error, reason in cases:
                with self.subTest(what, before=before.__name__):
                    outcome = self.run_in(before, under=self.inject(call, f"error={error}", self.calls[call]))
                    self.expect_not_created(outcome, before, reason)
            with self.subTest("a read-only folder", before=before.__name__):
                self.expect_not_created(self.run_in_read_only_folder(before), before, "Permission denied")
        with self.subTest("a working directory that is gone"):
            outcome = self.run_in(empty, prefix='mkdir gone && cd gone && rmdir "$PWD" &&')
            self.expect_not_created(outcome, empty, "No such file or directory")

    def test_a_piece_that_cannot_be_made_leaves_what_was_there(self):
        # A clock whose year no int holds has no local time.
        no_local_time = dict(self.environment, LD_PRELOAD=fixed_clock.build(self.scratch.name, 2**62))
        cases = [("no memory for the stream", self.refusing("stream"), "cannot make the piece: out of memory"),
                 ("no memory for the file's bytes", self.refusing("bytes"), "cannot make the piece: out of memory"),
                 ("no local time for the clock", no_local_time, "cannot name the piece: no local time for the clock")]
        for before in [empty, older_piece]:
            for what, environment, why in cases:
                with self.subTest(what, before=before.__name__):
                    self.expect(self.run_in(before, environment=environment), before, 1, b"", why)

    def refusing(self, what):
        """The run's environment with a preloaded allocator that refuses the
        stream's block, or the file's bytes: the first allocation of 16 KiB
        or more once the stream has its block, which nothing else asks for."""
        library = os.path.join(self.scratch.name, f"refuse_{what}.so")
        source = library[:-3] + ".c"
        with open(source, "w") as f:
            f.write(REFUSING_ALLOCATOR)
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", f"-DREFUSE_{what.upper()}", "-o", library, source, "-ldl"],
                       check=True)
        return dict(self.environment, LD_PRELOAD=f"{self.environment['LD_PRELOAD']} {library}")

    def test_a_small_file_system_leaves_what_was_there(self):
        if subprocess.run(["unshare", "--map-root-user", "--mount", "true"], capture_output=True).returncode != 0:
            self.skipTest("no mount namespace for a small tmpfs here")
        # An 8 KiB tmpfs takes 8,192 bytes of the piece; one of the older
        # piece's pages is full with it.
        pages = -(-len(self.older) // 4096)
        for before, size in [(empty, "8k"), (older_piece, f"{4 * pages}k")]:
            with self.subTest(before=before.__name__):
                self.expect_not_written(self.run_on_tmpfs(before, size), before, "No space left on device")

    def run_on_tmpfs(self, before, size):
        """Runs the program in a tmpfs of that size, mounted in a mount
        namespace of its own, and copies out what the run left there."""
        with tempfile.TemporaryDirectory(dir=self.scratch.name) as work:
            small, seen, older = (os.path.join(work, part) for part in ["small", "seen", "older"])
            for folder in [small, seen, older]:
                os.mkdir(folder)
            before(older)
            script = ('mount -t tmpfs -o size="$1" tmpfs "$2" && cp -a "$3"/. "$2" && cd "$2" || exit 99\n'
                      'sh -c \'exec "$0"\' "$5" > "$4"/../out 2> "$4"/../err\n'
                      'status=$?\ncp -a "$2"/. "$4"\nexit $status')
            result = subprocess.run(["unshare", "--map-root-user", "--mount", "sh", "-c", script, "sh", size, small,
                                     older, seen, PROGRAM], env=self.environment, capture_output=True, timeout=60,
                                    check=False)
            self.assertNotEqual(result.returncode, 99, result.stderr)
            with open(os.path.join(work, "out"), "rb") as out, open(os.path.join(work, "err"), "rb") as err:
                result.stdout, result.stderr = out.read(), err.read()
            return Outcome(result, files_of(seen))

    def test_a_write_cut_short_at_any_point_leaves_nothing(self):
        size = len(self.piece)
        points = sorted(set(range(0, size, WRITE_FAILURE_STRIDE)) | {1, size - 1, size})
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            outcomes = list(pool.map(lambda k: self.run_in(empty, under=f"prlimit --fsize={k}:{k}"), points))
        for k, outcome in zip(points, outcomes):
            with self.subTest(limit=k):
                if k == size:
                    self.expect(outcome, empty, 0)
                else:
                    self.expect_not_written(outcome, empty, "File too large")
        print(f"write cut short at {len(points) - 1} points of a {size}-byte file", file=sys.stderr)

    def test_whatever_is_at_the_name_is_replaced_never_written_through(self):
        with tempfile.TemporaryDirectory(dir=self.scratch.name) as elsewhere:
            yours = os.path.join(elsewhere, "yours.txt")
            with open(yours, "wb") as f:
                f.write(b"a file of yours\n")

            def at_name(make):
                return lambda folder: make(os.path.join(folder, NAME))

            def holding(data):
                def put(path):
                    with open(path, "wb") as f:
                        f.write(data)
                return at_name(put)

            def read_only(path):
                older_piece(os.path.dirname(path))
                os.chmod(path, 0o444)

            cases = [("a link to a file of yours", at_name(lambda path: os.symlink(yours, path))),
                     ("a dangling link", at_name(lambda path: os.symlink(os.path.join(elsewhere, "none"), path))),
                     ("a link to /dev/full", at_name(lambda path: os.symlink("/dev/full", path))),
                     ("a link to /dev/null", at_name(lambda path: os.symlink("/dev/null", path))),
                     ("a FIFO", at_name(os.mkfifo)),
                     ("an older piece", older_piece),
                     ("a longer file", holding(b"\xaa" * 20000)),
                     ("the same piece, from a run in the same second", holding(self.piece)),
                     ("a read-only older piece", at_name(read_only))]
            for what, before in cases:
                with self.subTest(what):
                    self.expect(self.run_in(before), before, 0)
            with open(yours, "rb") as f:
                self.assertEqual(f.read(), b"a file of yours\n")

    def test_a_folder_at_the_name_is_a_failure(self):
        outcome = self.run_in(lambda folder: os.mkdir(os.path.join(folder, NAME)))
        self.assertEqual(outcome.files, {NAME: "folder of []"})
        del outcome.files[NAME]
        self.expect_not_created(outcome, empty, "Is a directory")

    def test_a_report_that_cannot_be_written_is_told_and_the_piece_is_written(self):
        # With standard output closed the piece's file takes its descriptor;
        # the report must not land in the piece.
        cases = [("closed", ">&-", "", "Bad file descriptor"),
                 ("full", ">/dev/full", "", "No space left on device"),
                 ("failing", "", self.inject("write", "error=EIO", 1), "Input/output error")]
        for what, redirect, under, reason in cases:
            with self.subTest(what):
                outcome = self.run_in(empty, under=under, redirect=redirect)
                self.expect(outcome, empty, 0, b"", f"cannot write the report: {reason}")

    def test_a_report_that_fails_twice_is_told_by_its_first_failure(self):
        # The report's first write fails with EIO, the line after it, on a
        # full device, with ENOSPC.
        outcome = self.run_in(lambda folder: os.mkdir(os.path.join(folder, NAME)),
                              under=self.inject("write", "error=EIO", 1), redirect=">/dev/full")
        self.assertEqual(outcome.status, 1, outcome)
        self.assertEqual(outcome.stderr, f"tombrel: cannot create {NAME}: Is a directory\n"
                                         "tombrel: cannot write the report: Input/output error\n".encode())
        self.assertEqual(outcome.files, {NAME: "folder of []"})

    def test_a_reader_gone_away_costs_the_report_not_the_piece(self):
        folder_at_name = ("a folder at the name", lambda folder: os.mkdir(os.path.join(folder, NAME)), 1,
                          f"tombrel: cannot create {NAME}: Is a directory\n", {NAME: "folder of []"})
        cases = [("nothing at the name", empty, 0, "", {NAME: self.piece}), folder_at_name]
        for what, before, status, why, files in cases:
            with self.subTest(what):
                outcome = self.run_with_reader_gone(before)
                self.assertEqual(outcome.status, status, outcome)
                self.assertEqual(outcome.stderr, (why + "tombrel: cannot write the report: Broken pipe\n").encode())
                self.assertEqual(outcome.files, files)

    def test_a_run_killed_while_writing_leaves_only_its_part_file(self):
        cases = [("at the file's last write", "write", self.calls["write"][-1]),
                 ("before the rename", "rename", self.calls["rename"])]
        for before in [empty, older_piece]:
            for what, call, when in cases:
                with self.subTest(what, before=before.__name__):
                    outcome = self.run_in(before, under=self.inject(call, "signal=KILL", when))
                    self.assertEqual(outcome.status, -9, outcome)
                    [part] = [name for name in outcome.files if PART.fullmatch(name)]
                    self.assertTrue(self.piece.startswith(outcome.files.pop(part)))
                    self.assertEqual(outcome.files, {} if before is empty else {NAME: self.older})

    def test_runs_at_once_in_one_folder_leave_one_whole_piece(self):
        # Every run waits on standard input, a pipe that is closed once all
        # have started, so they go at once.
        with tempfile.TemporaryDirectory(dir=self.scratch.name) as folder:
            starting, start = os.pipe()
            runs = [subprocess.Popen(["sh", "-c", 'read _; exec "$0"', PROGRAM], cwd=folder, env=self.environment,
                                     stdin=starting, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(RUNS_AT_ONCE)]
            os.close(starting)
            os.close(start)
            for run in runs:
                stdout, stderr = run.communicate(timeout=120)
                self.assertEqual((run.returncode, stdout, stderr), (0, REPORT, b""))
            self.assertEqual(files_of(folder), {NAME: self.piece})

    def test_time_zone_unset_empty_or_nonsense_names_the_file_in_utc(self):
        environment = {key: value for key, value in self.environment.items() if key != "TZ"}
        # Unset, the machine's own zone applies; coreutils' date says what it is.
        system_name = subprocess.run(
            ["date", "-d", f"@{worked_example.CLOCK}", "+Percussion_%a_%b_%d_%H_%M_%S_%Y.mid"],
            env=dict(environment, LC_ALL="C"), capture_output=True, text=True, check=True).stdout.strip()
        cases = [(None, system_name)] + [(tz, NAME) for tz in [
            "", ":", "Nowhere/Atlantis", "!!", "X" * 5000, "/dev/null", "../../../../etc/passwd"]]
        for tz, name in cases:
            with self.subTest(tz=tz if tz is None or len(tz) < 40 else f"{len(tz)} characters"):
                outcome = self.run_in(empty, environment=environment if tz is None else dict(environment, TZ=tz))
                self.assertEqual((outcome.status, outcome.stderr), (0, b""))
                self.assertEqual(outcome.stdout, worked_example.report(name).encode())
                self.assertEqual(outcome.files, {name: self.piece})


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
