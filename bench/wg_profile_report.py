#!/usr/bin/python3
"""Where each client of the end-to-end WireGuard bench spends its CPU: the samples of `perf record -g -p` (CPU
clock) taken while it carried one direction, per megabyte carried, by part of the packets' road and by function.

usage: wg_profile_report.py WHO=PERF_DATA:BYTES:COUNTED_BYTES...   (bench/wg_e2e.sh with PROFILE=up|down runs it)

BYTES: what the sampled run carried; COUNTED_BYTES: what the run whose system calls were counted (PERF_DATA with
.syscalls for .data) carried.

Kernel samples go to the system call they were taken in (a TUN write also does the kernel's TCP receive of
the packet written, and sends the ACKs it makes into the TUN device); user samples go by their function.
Debian strips wireguard-go's ELF symbols, but a Go program keeps its own table of functions (.gopclntab) for
its stack traces: the report reads the function names from there. OpenSSL's assembly has no symbols here:
its unnamed code is its ciphers. In a virtual machine without hardware counters, a timer sample that falls
where interrupts are off lands where they come back on; such a sample is given to the function that turned
them back on.
"""

import bisect
import collections
import re
import struct
import subprocess
import sys

# Where interrupts come back on: a sample there belongs to its caller.
SKID = re.compile(r"irq_enable$|^_raw_spin_unlock_irq|^_raw_spin_unlock_bh$|^__local_bh_enable_ip$|"
                  r"^local_bh_enable$|^pvm_|^native_irq|^arch_local_irq")
# The function that names the system call a kernel sample was taken in (the outermost one of the chain).
SYSCALL = re.compile(r"^(?:__(?:x64|ia32|se|do)_sys_(\w+)|ksys_(read|write)|__sys_(\w+)|"
                     r"do_(epoll_wait|epoll_pwait|futex|nanosleep|sys_poll))$")
# User functions, by name or library.
USER_PARTS = [
    ("user: ChaCha20-Poly1305", lambda s, d: d.startswith("libcrypto") or re.search(r"chacha20|poly1305", s)),
    ("user: Go runtime (scheduler, GC, memory)", lambda s, d: re.match(r"runtime[./]|internal/|sync\.|syscall\.", s)),
    ("user: memory copies", lambda s, d: re.search(r"memmove|memcpy|memset|memclr", s)),
    ("user: system call stubs", lambda s, d: re.search(r"libc_write|libc_read|^read$|^write$|recvmmsg|sendmmsg|"
                                                        r"epoll_wait|Syscall", s)),
]


def go_symbols(path):
    """(addresses, names) of the functions of a Go executable, from its .gopclntab (go1.20 and later), and the
    executable's loaded segments as (file offset, size, address)."""
    with open(path, "rb") as f:
        data = f.read()
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    segments = []
    for i in range(phnum):
        kind, _, offset, vaddr, _, filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if kind == 1:  # PT_LOAD
            segments.append((offset, filesz, vaddr))
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_off = sections[shstrndx][4]
    tab = None
    for name, _, _, _, off, size in sections:
        end = data.index(b"\0", names_off + name)
        if data[names_off + name:end] == b".gopclntab":
            tab = data[off:off + size]
    if tab is None or struct.unpack_from("<I", tab, 0)[0] != 0xFFFFFFF1:
        return [], [], segments
    nfunc, _, text, funcname, _, _, _, pcln = struct.unpack_from("<qQQQQQQQ", tab, 8)
    out = []
    for i in range(nfunc):
        entry, funcoff = struct.unpack_from("<II", tab, pcln + 8 * i)
        name_off, = struct.unpack_from("<i", tab, pcln + funcoff + 4)
        start = funcname + name_off
        out.append((text + entry, tab[start:tab.index(b"\0", start)].decode(errors="replace")))
    out.sort()
    return [a for a, _ in out], [n for _, n in out], segments


FRAME = re.compile(r"^\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$")


def samples(data):
    """The call chain of each sample, leaf first: [(function, library)]."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"], capture_output=True, text=True).stdout
    go = {}

    def name(ip, sym, dso):
        if sym in ("[unknown]", "") and dso.endswith("wireguard-go"):
            if dso not in go:
                go[dso] = go_symbols(dso)
            addrs, names, segments = go[dso]
            # Frames of a call chain come as offsets in the file.
            if segments and ip < min(v for _, _, v in segments):
                ip = next((v + ip - o for o, n, v in segments if o <= ip < o + n), ip)
            i = bisect.bisect_right(addrs, ip) - 1
            return names[i] if i >= 0 else "[unknown]"
        return sym

    chain = []
    for line in text.splitlines() + [""]:
        m = FRAME.match(line)
        if m:
            ip, sym, dso = int(m.group(1), 16), m.group(2), m.group(3)
            chain.append((name(ip, sym, dso), dso.rsplit("/", 1)[-1]))
        elif chain:
            yield chain
            chain = []


def classify(chain):
    """(part of the road, the function charged) of one sample."""
    leaf = 0
    while leaf + 1 < len(chain) and SKID.search(chain[leaf][0]):
        leaf += 1
    sym, dso = chain[leaf]
    if chain[0][1] == "[kernel.kallsyms]":
        for s, _ in reversed(chain):
            m = SYSCALL.match(s)
            if m:
                return f"kernel: {next(g for g in m.groups() if g)}", (sym, dso)
        if sym in ("do_syscall_64", "entry_SYSCALL_64", "entry_SYSCALL_64_after_hwframe", "syscall_exit_to_user_mode"):
            return "kernel: entering and leaving system calls", (sym, dso)
        return "kernel: interrupts and other", (sym, dso)
    for label, test in USER_PARTS:
        if test(sym, dso):
            return label, (sym, dso)
    return "user: the rest", (sym, dso)


def syscalls(path):
    """System calls by name, from the counts of `perf stat -x, -e syscalls:sys_enter_*` (all threads), or {}."""
    counts = collections.Counter()
    try:
        with open(path) as f:
            for line in f:
                fields = line.strip().split(",")
                if len(fields) > 2 and fields[0].isdigit() and fields[2].startswith("syscalls:sys_enter_"):
                    counts[fields[2][len("syscalls:sys_enter_"):]] += int(fields[0])
    except OSError:
        pass
    return counts


def main():
    hz = 2999.0
    for arg in sys.argv[1:]:
        who, _, rest = arg.partition("=")
        data, nbytes, counted_bytes = rest.rsplit(":", 2)
        megabytes = int(nbytes) / 1e6
        funcs, parts = collections.Counter(), collections.Counter()
        for chain in samples(data):
            part, func = classify(chain)
            parts[part] += 1
            funcs[func] += 1
        total = sum(parts.values())
        if not total or not megabytes:
            print(f"profile of {who}: no samples")
            continue
        per_mb = lambda n: n / hz * 1000 / megabytes  # CPU ms per MB carried
        print(f"profile of {who}: {per_mb(total):.2f} CPU ms per MB carried ({total} samples, {megabytes:.0f} MB)")
        calls = syscalls(data.rsplit(".", 1)[0] + ".syscalls")
        if calls and int(counted_bytes):
            mb_counted = int(counted_bytes) / 1e6
            print(f"  system calls per MB (a run of their own): {sum(calls.values()) / mb_counted:.0f}: " +
                  ", ".join(f"{name} {n / mb_counted:.0f}" for name, n in calls.most_common(8)))
        for label, n in sorted(parts.items(), key=lambda kv: -kv[1]):
            print(f"  {per_mb(n):6.3f} ms/MB {100 * n / total:5.1f}%  {label}")
        print("  top functions:")
        for (sym, dso), n in funcs.most_common(30):
            print(f"  {per_mb(n):6.3f} ms/MB {100 * n / total:5.1f}%  {sym[:80]}  [{dso}]")


if __name__ == "__main__":
    main()
