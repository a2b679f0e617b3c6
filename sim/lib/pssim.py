"""Simulated Windows PowerShell.

Recognises the scripts the client sends and answers from fixtures.json in the folder named
by PEXIL_SIM_PS_DIR (default: sim-ps in the client's data directory); every run is appended
to calls.jsonl there (with the recognised kind and the decoded script). faults.json rules
(simcommon.take_fault) match on the kind: "sysinfo", "vcredist-check", "authenticode",
"install-outer", "install-inner", "workarea", "user-path", "update-handover", "plain".
The update hand-over waits for the client, runs its installer and restarts it (do_handover).

Anything it does not recognise ends with exit code 1 and a line on standard error naming
the script, so that nothing pretends to work.

Fixtures (all optional):
  sysinfo          object printed as the host probe's JSON (free_gb may be overridden per
                   drive through "free_gb_by_drive": {"D": 12.5})
  sysinfo_raw      text printed instead of the JSON
  vcredist         output of the runtime check ("yes"/"no"; default "yes")
  signatures       {file name or sha256: {"status": "Valid", "subject": "CN=..., O=..."}};
                   without an entry a file line "pexil-sim-authenticode: <status>|<subject>" counts
  elevation        "accept" (default) or "refuse"
  vcredist_exit    exit code of the runtime installer (default 0)
  vbox_exit        exit code of the VirtualBox installer (default 0)
  throw            message the elevated script throws at its start
  msi_log          MSI log text written by the VirtualBox installer (null: no log)
  msi_log_encoding "utf-16le" (default, with byte-order mark) or "utf-8"
  install          false: a successful installer does not install VBoxManage
  workarea         the primary screen's working area printed by the window-position query
                   ("x,y,width,height"; default "0,0,1920,1040")
  install_dir      where VBoxManage.exe is installed (default: %ProgramFiles%\\Oracle\\VirtualBox,
                   else PEXIL_MSI_INSTALL_PATH)

The user's environment (HKCU\\Environment) lives in user_env.json there: {"Path": "...",
"Path_type": "ExpandString", "refresh_announced": n}; the launcher's Path script ("user-path")
reads and changes it as PowerShell would.
"""
import base64
import os
import re
import sys
import time

import simcommon as sc

ENV_DIR = "PEXIL_SIM_PS_DIR"
PREFIX = "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$ProgressPreference='SilentlyContinue';"
SIM_ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))

DEFAULT_SYSINFO = {"os": "Microsoft Windows 11 Pro", "build": 22631, "ram_gb": 16.0, "cores": 8,
                   "virt_fw": True, "hypervisor": False, "free_gb": 120.5, "hvci": False}

SYSINFO_SCRIPT = "\n".join([
    "$cs=Get-CimInstance Win32_ComputerSystem; $os=Get-CimInstance Win32_OperatingSystem; "
    "$cpu=Get-CimInstance Win32_Processor | Select-Object -First 1;",
    "$free=(Get-PSDrive -Name '{drive}').Free;",
    "$hvci=$false; try { $hvci=((Get-ItemProperty 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\DeviceGuard"
    "\\Scenarios\\HypervisorEnforcedCodeIntegrity' -ErrorAction Stop).Enabled -eq 1) } catch {}",
    "[pscustomobject]@{ os=$os.Caption; build=[int]$os.BuildNumber; ram_gb=[math]::Round($cs.TotalPhysicalMemory/1GB,1); "
    "cores=[int]$cpu.NumberOfLogicalProcessors; virt_fw=$cpu.VirtualizationFirmwareEnabled; "
    "hypervisor=[bool]$cs.HypervisorPresent; free_gb=[math]::Round($free/1GB,1); hvci=$hvci } | ConvertTo-Json -Compress",
])

VCREDIST_SCRIPT = ("$k = Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64' "
                   "-ErrorAction SilentlyContinue; if ($k -and $k.Installed -eq 1 -and $k.Major -ge 14 -and "
                   "($k.Major -gt 14 -or $k.Minor -ge 20)) { 'yes' } else { 'no' }")

WORKAREA_SCRIPT = ("Add-Type -AssemblyName System.Windows.Forms; "
                   "$a=[System.Windows.Forms.Screen]::PrimaryScreen.WorkingArea; "
                   "\"$($a.X),$($a.Y),$($a.Width),$($a.Height)\"")

# The signer check compares the certificate's O= attribute exactly.
AUTHENTICODE_HEAD = "$s = Get-AuthenticodeSignature -LiteralPath "
AUTHENTICODE_TAIL = ("; $o = @(); if ($s.SignerCertificate) { $o = @($s.SignerCertificate.SubjectName.Decode("
                     "[Security.Cryptography.X509Certificates.X500DistinguishedNameFlags]::UseNewLines) "
                     "-split '\\r?\\n' | Where-Object { $_ -clike 'O=*' } | ForEach-Object { $_.Substring(2) }) }; "
                     "if ($s.Status -eq 'Valid' -and $o.Count -eq 1 -and $o[0] -ceq 'Microsoft Corporation') "
                     "{ 'yes' } else { 'no' }")

OUTER_HEAD = ("try { $p = Start-Process -FilePath powershell.exe -ArgumentList "
              "'-NoProfile','-NonInteractive','-EncodedCommand','")
OUTER_TAIL = ("' -WindowStyle Hidden -Verb RunAs -Wait -PassThru } catch { [Console]::Error.WriteLine('UAC_CANCELLED'); "
              "exit 1223 }; exit $p.ExitCode")

INNER_BODY = "\n".join([
    "",
    "function Note([string]$s) { Add-Content -LiteralPath $Result -Value $s -Encoding UTF8 }",
    "try {",
    "  if ($VcRedist) {",
    "    $p = Start-Process -FilePath $VcRedist -ArgumentList '/install','/quiet','/norestart' -Wait -PassThru",
    "    Note \"vcredist=$($p.ExitCode)\"",
    "    if ($p.ExitCode -notin 0, 1638, 3010) { exit 2 }",
    "  }",
    "  $p = Start-Process -FilePath $VBox -ArgumentList '--silent','--ignore-reboot','--msi-log-file',"
    "('\"' + $MsiLog + '\"'),'--msiparams','VBOX_INSTALLDESKTOPSHORTCUT=0','VBOX_INSTALLQUICKLAUNCHSHORTCUT=0' -Wait -PassThru",
    "  Note \"vbox=$($p.ExitCode)\"",
    "  exit $p.ExitCode",
    "} catch {",
    "  Note \"error=$($_.Exception.Message)\"",
    "  exit 3",
    "}",
    "",
])

QUOTES = "'\u2018\u2019\u201a\u201b"
LITERAL = "'((?:[^" + QUOTES + "]|[" + QUOTES + "]{2})*)'"
INNER_HEAD = re.compile(r"^\$VBox = " + LITERAL + r"; \$MsiLog = " + LITERAL + r"; \$Result = " + LITERAL +
                        r"; \$VcRedist = " + LITERAL + r";$")

DEFAULT_MSI_LOG = ("=== Verbose logging started: 14.12.2026  09:30:00  Build type: SHIP UNICODE 5.00.10011.00 ===\n"
                   "MSI (s) (A0:B4) [09:30:01:000]: Product: Oracle VirtualBox 7.2.20 -- Installation completed "
                   "successfully.\n=== Logging stopped: 14.12.2026  09:31:00 ===\n")


USER_PATH_HEAD = "$b='"
USER_PATH_TAIL = ("'; $k=Get-Item 'HKCU:\\Environment'; $p=[string]$k.GetValue('Path','','DoNotExpandEnvironmentNames');"
                  "if (@($p -split ';' | ForEach-Object { $_.TrimEnd('\\') }) -contains $b.TrimEnd('\\')) { exit 0 };"
                  "$n = if ($p) { $p.TrimEnd(';') + ';' + $b } else { $b };"
                  "Set-ItemProperty -Path 'HKCU:\\Environment' -Name Path -Value $n -Type ExpandString;"
                  "[Environment]::SetEnvironmentVariable('PEXIL_PATH_REFRESH','1','User'); "
                  "[Environment]::SetEnvironmentVariable('PEXIL_PATH_REFRESH',$null,'User'); exit 0")


# The client's hand-over to its installer (one line): wait for the client, run the installer,
# start the client again as the mode says.
HANDOVER = re.compile(r"^Wait-Process -Id (\d+) -ErrorAction SilentlyContinue; Start-Sleep -Seconds 1; "
                      r"\$p = Start-Process -FilePath " + LITERAL + r"( -ArgumentList '/S')? -Wait -PassThru; "
                      r"(|Start-Process -FilePath " + LITERAL + r"(?: -ArgumentList '(--after-update)')?"
                      r"|if \(\$p\.ExitCode -ne 0\) \{ Start-Process -FilePath " + LITERAL + r" \})$")


class PsFail(Exception):
    pass


def unquote(lit):
    out, i = [], 0
    while i < len(lit):
        out.append(lit[i])
        i += 2 if lit[i] in QUOTES else 1
    return "".join(out)


def fixtures(folder):
    return sc.read_json(os.path.join(folder, "fixtures.json"), {})


# ---------------------------------------------------------------------------------------

def do_sysinfo(fx, drive):
    if "sysinfo_raw" in fx:
        return fx["sysinfo_raw"] + "\n"
    import json
    info = dict(DEFAULT_SYSINFO)
    info.update(fx.get("sysinfo", {}))
    by_drive = fx.get("free_gb_by_drive", {})
    if drive in by_drive:
        info["free_gb"] = by_drive[drive]
    return json.dumps(info, separators=(",", ":"), ensure_ascii=False) + "\n"


def signature_of(fx, path):
    sigs = fx.get("signatures", {})
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if os.path.basename(path) in sigs:
        return sigs[os.path.basename(path)]
    import hashlib
    digest = hashlib.sha256(data).hexdigest()
    if digest in sigs:
        return sigs[digest]
    m = re.search(rb"pexil-sim-authenticode: ([A-Za-z]+)\|([^\r\n]*)", data)
    if m:
        return {"status": m.group(1).decode(), "subject": m.group(2).decode("utf-8", "replace")}
    return {"status": "NotSigned", "subject": ""}


def rdn_values(subject, attr):
    parts, cur, q = [], "", False
    for ch in subject:
        if ch == '"':
            q = not q
        if ch == "," and not q:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    vals = []
    for p in parts:
        k, eq, v = p.strip().partition("=")
        if eq and k == attr:
            vals.append(v[1:-1] if len(v) >= 2 and v[0] == '"' and v[-1] == '"' else v)
    return vals


def do_authenticode(fx, path):
    sig = signature_of(fx, path)
    if sig is None:
        sc.err("Get-AuthenticodeSignature : Cannot find path '%s' because it does not exist.\n" % path)
        return "no\n"
    orgs = rdn_values(sig.get("subject", ""), "O")
    ok = sig.get("status") == "Valid" and len(orgs) == 1 and orgs[0] == "Microsoft Corporation"
    return "yes\n" if ok else "no\n"


def do_outer(fx, encoded):
    if fx.get("elevation", "accept") == "refuse":
        sc.err("UAC_CANCELLED\n")
        return 1223
    # The elevated PowerShell: here a child process of the same user.
    import subprocess
    r = subprocess.run([sys.executable, os.path.join(SIM_ROOT, "powershell.exe"), "-NoProfile",
                        "-NonInteractive", "-EncodedCommand", encoded],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except (OSError, IndexError):
        return True


def program_argv(path):
    """How Windows starts a program file: without an execute permission to check. A file
    without the bit (a downloaded one) runs through the interpreter its "#!" line names."""
    if os.access(path, os.X_OK):
        return [path]
    with open(path, "rb") as f:
        first = f.readline(256)
    if not first.startswith(b"#!"):
        raise PermissionError(13, "not a program", path)
    return first[2:].decode("utf-8", "replace").split() + [path]


def do_handover(folder, m):
    """Waits for the client to end (a zombie counts as ended), runs the installer to its end
    and starts the client again with its output in started-<n>.log here; each step is a line
    of handover.jsonl."""
    import json
    import subprocess
    pid = int(m.group(1))
    installer, silent = unquote(m.group(2)), m.group(3) is not None
    after, restart_flag, interactive_exe = m.group(4), m.group(6), m.group(7)
    restart = unquote(m.group(5)) if m.group(5) is not None else None

    def note(rec):
        rec["time"] = time.time()
        with open(os.path.join(folder, "handover.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")

    while not process_gone(pid):
        time.sleep(0.05)
    note({"step": "client-ended", "pid": pid})
    time.sleep(1)
    code = None
    try:
        code = subprocess.run(program_argv(installer) + (["/S"] if silent else []),
                              stdin=subprocess.DEVNULL).returncode
        note({"step": "installer", "exit": code, "silent": silent})
    except OSError as e:
        # Start-Process reports the error and the script goes on: $p stays $null.
        note({"step": "installer", "error": str(e)})
    if interactive_exe is not None:
        # $null -ne 0 holds too: an installer that did not start brings the old client back.
        restart = unquote(interactive_exe) if code != 0 else None
    if not restart:
        return 0
    args = [restart] + ([restart_flag] if restart_flag else [])
    n = len([x for x in os.listdir(folder) if x.startswith("started-")])
    log = os.path.join(folder, "started-%d.log" % n)
    with open(log, "wb") as out:
        child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
    note({"step": "started", "args": args, "pid": child.pid, "log": log})
    return 0


def do_user_path(folder, b):
    path = os.path.join(folder, "user_env.json")
    with sc.locked(folder):
        env = sc.read_json(path, {})
        p = env.get("Path", "")
        # -contains compares without regard to case.
        if b.rstrip("\\").casefold() in [e.rstrip("\\").casefold() for e in p.split(";")]:
            return 0
        env["Path"] = p.rstrip(";") + ";" + b if p else b
        env["Path_type"] = "ExpandString"
        env["refresh_announced"] = int(env.get("refresh_announced", 0)) + 1
        sc.write_json(path, env)
    return 0


def install_vboxmanage(fx):
    d = fx.get("install_dir")
    if not d:
        pf = os.environ.get("ProgramFiles", "")
        d = os.path.join(pf, "Oracle", "VirtualBox") if pf else os.environ.get("PEXIL_MSI_INSTALL_PATH", "")
    if not d:
        return
    os.makedirs(d, exist_ok=True)
    for name in ("VBoxManage.exe", "VirtualBoxVM.exe"):
        target = os.path.join(SIM_ROOT, name[:-len(".exe")])
        p = os.path.join(d, name)
        with open(p, "w") as f:
            f.write('#!/bin/sh\nexec "%s" "$@"\n' % target)
        os.chmod(p, 0o755)


def do_inner(fx, head):
    vbox, msilog, result, vcredist = (unquote(g) for g in head.groups())

    def note(s):
        new = not os.path.exists(result)
        with open(result, "a", encoding="utf-8-sig" if new else "utf-8", newline="") as f:
            f.write(s + "\r\n")

    if fx.get("throw"):
        note("error=" + fx["throw"])
        return 3
    if vcredist:
        if not os.path.isfile(vcredist):
            note("error=This command cannot be run due to the error: The system cannot find the file specified.")
            return 3
        code = int(fx.get("vcredist_exit", 0))
        note("vcredist=%d" % code)
        if code not in (0, 1638, 3010):
            return 2
    if not os.path.isfile(vbox):
        note("error=This command cannot be run due to the error: The system cannot find the file specified.")
        return 3
    code = int(fx.get("vbox_exit", 0))
    log = fx.get("msi_log", DEFAULT_MSI_LOG)
    if log is not None:
        if fx.get("msi_log_encoding", "utf-16le") == "utf-16le":
            data = b"\xff\xfe" + log.replace("\n", "\r\n").encode("utf-16-le")
        else:
            data = log.encode("utf-8")
        with open(msilog, "wb") as f:
            f.write(data)
    if code in (0, 1641, 3010) and fx.get("install", True):
        install_vboxmanage(fx)
    note("vbox=%d" % code)
    return code


# ---------------------------------------------------------------------------------------
# the small subset of plain PowerShell used by runner tests

def split_statements(script):
    stmts, cur, q = [], "", None
    i = 0
    while i < len(script):
        ch = script[i]
        if q:
            cur += ch
            if ch == q:
                if i + 1 < len(script) and script[i + 1] == q and q == "'":
                    cur += script[i + 1]
                    i += 1
                else:
                    q = None
        elif ch in "'\"":
            q = ch
            cur += ch
        elif ch in ";\n":
            stmts.append(cur.strip())
            cur = ""
        else:
            cur += ch
        i += 1
    stmts.append(cur.strip())
    return [s for s in stmts if s]


def string_literal(text):
    text = text.strip()
    if len(text) >= 2 and text[0] == "'" and text[-1] == "'":
        return text[1:-1].replace("''", "'")
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        s = text[1:-1]
        return s.replace("`n", "\n").replace("`r", "\r").replace("`t", "\t").replace('`"', '"').replace("``", "`")
    raise PsFail(text)


def run_plain(script):
    stdout, stderr, failed = [], [], False
    noops = ("[Console]::OutputEncoding=[Text.Encoding]::UTF8", "$ProgressPreference='SilentlyContinue'")
    for st in split_statements(script):
        if st in noops:
            continue
        m = re.match(r"^(Write-Output|Write-Host|echo)\s+(.*)$", st, re.I)
        if m:
            stdout.append(string_literal(m.group(2)) + "\n")
            failed = False
            continue
        if st[0] in "'\"":
            stdout.append(string_literal(st) + "\n")
            failed = False
            continue
        m = re.match(r"^\[Console\]::Out\.Write\((.*)\)$", st)
        if m:
            stdout.append(string_literal(m.group(1)))
            continue
        m = re.match(r"^\[Console\]::Error\.WriteLine\((.*)\)$", st)
        if m:
            stderr.append(string_literal(m.group(1)) + "\n")
            continue
        m = re.match(r"^Write-Error\s+(.*)$", st, re.I)
        if m:
            stderr.append(string_literal(m.group(1)) + "\n")
            failed = True
            continue
        m = re.match(r"^Start-Sleep\s+-(Seconds|Milliseconds|s|m)\s+(\d+)$", st, re.I)
        if m:
            sys.stdout.write("".join(stdout))
            sys.stdout.flush()
            stdout = []
            n = int(m.group(2))
            time.sleep(n if m.group(1).lower() in ("seconds", "s") else n / 1000.0)
            continue
        m = re.match(r"^exit(?:\s+(-?\d+))?$", st, re.I)
        if m:
            sc.out("".join(stdout))
            sc.err("".join(stderr))
            return int(m.group(1) or 0)
        raise PsFail(st)
    sc.out("".join(stdout))
    sc.err("".join(stderr))
    return 1 if failed else 0


# ---------------------------------------------------------------------------------------

def script_from_argv(argv):
    i = 0
    while i < len(argv):
        a = argv[i]
        low = a.lower()
        if low in ("-encodedcommand", "-enc", "-e", "-ec"):
            if i + 1 >= len(argv):
                raise PsFail("-EncodedCommand without a value")
            return base64.b64decode(argv[i + 1]).decode("utf-16-le"), True
        if low in ("-command", "-c"):
            return " ".join(argv[i + 1:]), False
        if low in ("-executionpolicy", "-windowstyle", "-inputformat", "-outputformat"):
            i += 2
            continue
        i += 1
    raise PsFail("no -Command or -EncodedCommand")


def classify(script):
    body = script[len(PREFIX):] if script.startswith(PREFIX) else script
    for drive in "ABCDEFGHIJKLMNOPQRSTUVWXYZ":
        if body == SYSINFO_SCRIPT.replace("{drive}", drive):
            return "sysinfo", drive
    if body == VCREDIST_SCRIPT:
        return "vcredist-check", None
    if body == WORKAREA_SCRIPT:
        return "workarea", None
    if body.startswith(AUTHENTICODE_HEAD) and body.endswith(AUTHENTICODE_TAIL):
        lit = body[len(AUTHENTICODE_HEAD):len(body) - len(AUTHENTICODE_TAIL)]
        m = re.fullmatch(LITERAL, lit)
        if m:
            return "authenticode", unquote(m.group(1))
    if body.startswith(OUTER_HEAD) and body.endswith(OUTER_TAIL):
        enc = body[len(OUTER_HEAD):len(body) - len(OUTER_TAIL)]
        if re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", enc):
            return "install-outer", enc
    m = HANDOVER.match(body)
    if m:
        return "update-handover", m
    if body.startswith(USER_PATH_HEAD) and body.endswith(USER_PATH_TAIL):
        m = re.fullmatch(LITERAL, body[len(USER_PATH_HEAD) - 1:len(body) - len(USER_PATH_TAIL) + 1])
        if m:
            return "user-path", unquote(m.group(1))
    first, nl, rest = body.partition("\n")
    if nl and rest == INNER_BODY:
        m = INNER_HEAD.match(first)
        if m:
            return "install-inner", m
    return "plain", body


def main(argv):
    folder = sc.sim_dir(ENV_DIR, "sim-ps")
    try:
        script, encoded = script_from_argv(argv)
    except (PsFail, ValueError) as e:
        sc.log_call(folder, "powershell", argv, {"kind": "bad-args"})
        sc.err("powershell sim: cannot read the command line: %s\n" % e)
        return 1
    kind, data = classify(script)
    sc.log_call(folder, "powershell", argv, {"kind": kind, "script": script, "encoded": encoded})
    rule = sc.take_fault(folder, [kind])
    if rule is not None and sc.act_on_fault(rule):
        sc.finish_fault(rule)
    fx = fixtures(folder)
    if kind == "sysinfo":
        sc.out(do_sysinfo(fx, data))
        return 0
    if kind == "workarea":
        sc.out(fx.get("workarea", "0,0,1920,1040") + "\n")
        return 0
    if kind == "vcredist-check":
        sc.out(fx.get("vcredist", "yes") + "\n")
        return 0
    if kind == "authenticode":
        sc.out(do_authenticode(fx, data))
        return 0
    if kind == "install-outer":
        return do_outer(fx, data)
    if kind == "install-inner":
        return do_inner(fx, data)
    if kind == "user-path":
        return do_user_path(folder, data)
    if kind == "update-handover":
        return do_handover(folder, data)
    try:
        return run_plain(data)
    except PsFail as e:
        sc.err("powershell sim: unrecognised script (statement %r): %s\n" % (str(e)[:120], script[:300]))
        return 1
