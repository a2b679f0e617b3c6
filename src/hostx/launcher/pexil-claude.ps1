# PEXIL：在当前文件夹打开虚拟机里的 AI 编程工具（程序和网络在虚拟机，文件和命令在这台电脑）
# 用法：<命令名> [--vm 虚拟机名字] [--pexil-check] [工具的参数...]
$ErrorActionPreference = 'Stop'
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch { }
$Dir = $PSScriptRoot
$LogPath = Join-Path $Dir 'cli.log'
$SshLog = Join-Path $Dir 'ssh.log'
function Log([string]$Message) {
  try {
    if ((Test-Path -LiteralPath $LogPath) -and (Get-Item -LiteralPath $LogPath).Length -gt 1048576) {
      Move-Item -LiteralPath $LogPath -Destination ($LogPath + '.1') -Force
    }
    $line = '{0:yyyy-MM-dd HH:mm:ss} [{1}] {2}' -f (Get-Date), $PID, $Message
    [System.IO.File]::AppendAllText($LogPath, $line + "`n", [System.Text.UTF8Encoding]::new($false))
  } catch { }
}
function Fail([string]$Stage, [string]$Message) {
  Log ('失败 [' + $Stage + '] ' + $Message)
  [Console]::Error.WriteLine('PEXIL [' + $Stage + '] ' + $Message)
  [Console]::Error.WriteLine('日志：' + $LogPath + '（虚拟机里：~/.pexil/host/session.log）')
  exit 1
}
trap { Fail '宿主·脚本' ('意外错误：' + $_.Exception.Message + ' (第 ' + $_.InvocationInfo.ScriptLineNumber + ' 行)') }
$VmName = $null; $Check = $false; $ToolArgs = @()
for ($i = 0; $i -lt $args.Count; $i++) {
  $a = [string]$args[$i]
  if ($a -ieq '--vm' -and $i + 1 -lt $args.Count) { $VmName = [string]$args[$i + 1]; $i++ }
  elseif ($a -ieq '--pexil-check') { $Check = $true }
  else { $ToolArgs += $a }
}
$Folder = (Get-Location).ProviderPath
$note = '开始：文件夹 ' + $Folder + '，参数 ' + $ToolArgs.Count + ' 个'
if ($VmName) { $note += '，指定虚拟机 ' + $VmName }
if ($Check) { $note += '，检查模式' }
Log $note
$Entries = @()
$ListPath = Join-Path $Dir 'vms.txt'
if (Test-Path -LiteralPath $ListPath) {
  foreach ($line in [System.IO.File]::ReadAllLines($ListPath, [System.Text.Encoding]::UTF8)) {
    if ($line -eq '') { continue }
    $f = $line -split "`t"
    $Entries += [pscustomobject]@{ Name = $f[0]; Port = $f[1]; State = $f[2] }
  }
}
Log ('虚拟机列表：' + (($Entries | ForEach-Object { $_.Name + '=' + $_.State + ':' + $_.Port }) -join ', '))
if ($VmName) {
  $Entries = @($Entries | Where-Object { $_.Name -ieq $VmName })
  if ($Entries.Count -eq 0) { Fail '宿主·选虚拟机' ('没有叫「' + $VmName + '」、开了本机执行的虚拟机') }
}
$Ready = @($Entries | Where-Object { $_.State -ieq 'ok' })
if ($Ready.Count -eq 0) {
  if ($Entries.Count -gt 0) {
    Fail '宿主·选虚拟机' ('虚拟机「' + $Entries[0].Name + '」的本机执行状态是 ' + $Entries[0].State + '，还没就绪：在 PEXIL 客户端里启动虚拟机，等「本机执行」显示已就绪（客户端日志里搜 hostx 看原因）')
  }
  Fail '宿主·选虚拟机' '还没有开了本机执行的虚拟机：在 PEXIL 客户端里打开虚拟机的「本机执行」（客户端没在运行时这里也是空的）'
}
$Vm = $Ready[0]
if ($Ready.Count -gt 1) {
  for ($i = 0; $i -lt $Ready.Count; $i++) { Write-Host ('  {0}. {1}' -f ($i + 1), $Ready[$i].Name) }
  $answer = Read-Host '用哪台虚拟机（输入编号）'
  $n = 0
  if (-not [int]::TryParse($answer, [ref]$n) -or $n -lt 1 -or $n -gt $Ready.Count) { Fail '宿主·选虚拟机' ('没有这个编号：' + $answer) }
  $Vm = $Ready[$n - 1]
}
Log ('用虚拟机 ' + $Vm.Name + '，ssh 端口 ' + $Vm.Port)
$Key = Join-Path $Dir 'vm_key'
if (-not (Test-Path -LiteralPath $Key)) { Fail '宿主·密钥' ('找不到登录虚拟机的密钥 ' + $Key + '：重启 PEXIL 客户端会重新生成') }
$Ssh = Join-Path $env:WINDIR 'System32\OpenSSH\ssh.exe'
if (-not (Test-Path -LiteralPath $Ssh)) { $Ssh = Join-Path $env:WINDIR 'Sysnative\OpenSSH\ssh.exe' }
if (-not (Test-Path -LiteralPath $Ssh)) { $c = Get-Command ssh.exe -ErrorAction SilentlyContinue; $Ssh = if ($c) { $c.Source } else { $null } }
if (-not $Ssh) { Fail '宿主·ssh 客户端' '这台电脑没有 OpenSSH 客户端：打开 设置 → 应用 → 可选功能 → 添加功能，装上「OpenSSH 客户端」后再试' }
Log ('ssh：' + $Ssh)
if ($Folder -notmatch '^[A-Za-z]:') { Fail '宿主·当前文件夹' ('只支持本地磁盘上的文件夹（现在是 ' + $Folder + '）') }
$BridgeForm = '/' + ($Folder -replace '\\', '/').TrimEnd('/')
if ($BridgeForm.Length -eq 3) { $BridgeForm += '/' }
function Enc([string]$Text) { 'x' + [Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($Text)) }
$Remote = @('.pexil/host/claude-session')
if ($Check) { $Remote += '--check' }
$Remote += (Enc $Folder), (Enc $BridgeForm)
foreach ($a in $ToolArgs) { $Remote += (Enc $a) }
# The machine's host key is the one the client pinned (known_hosts beside this script).
$Known = Join-Path $Dir 'known_hosts'
Remove-Item -LiteralPath $SshLog -Force -ErrorAction SilentlyContinue
$Start = Get-Date
& $Ssh $(if ($Check) { '-T' } else { '-t' }) -E $SshLog -i $Key -p $Vm.Port -o IdentitiesOnly=yes -o BatchMode=yes -o ConnectTimeout=10 -o StrictHostKeyChecking=yes -o ('UserKnownHostsFile=\"' + $Known + '\"') -o LogLevel=INFO -o ServerAliveInterval=15 vmuser@127.0.0.1 ($Remote -join ' ')
$Code = $LASTEXITCODE
$Seconds = [int][Math]::Round(((Get-Date) - $Start).TotalSeconds)
$Msgs = ''
if (Test-Path -LiteralPath $SshLog) {
  $Msgs = ((Get-Content -LiteralPath $SshLog -Encoding UTF8 | Where-Object { $_ -ne '' -and $_ -notmatch 'Permanently added' -and $_ -notmatch '^Warning: Permanently' }) -join ' ').Trim()
}
if ($Code -eq 255) {
  $Reason = $Msgs.TrimEnd('.', ' ')
  if (-not $Reason) { $Reason = '没有更多信息' }
  if ($Msgs -match 'Permission denied') { Fail '宿主·登录虚拟机' ('虚拟机连上了，但不认这台电脑的密钥（127.0.0.1:' + $Vm.Port + '）：' + $Reason + '。在 PEXIL 客户端里把这台虚拟机的「本机执行」关掉再打开，或重启客户端（会重新把密钥写进虚拟机）') }
  Fail '宿主·连接虚拟机' ('ssh 连不上虚拟机（127.0.0.1:' + $Vm.Port + '，' + $Seconds + ' 秒）：' + $Reason + '。确认虚拟机在运行；刚开机的话等「本机执行」显示已就绪再试')
}
if ($Msgs) { Log ('ssh 输出：' + $Msgs) }
if ($Code -ge 80 -and $Code -le 89) {
  Log ('虚拟机里的阶段失败，退出码 ' + $Code + '（虚拟机里看 ~/.pexil/host/session.log）')
  [Console]::Error.WriteLine('日志：' + $LogPath + '（虚拟机里：~/.pexil/host/session.log）')
} else {
  Log ('结束：退出码 ' + $Code + '，' + $Seconds + ' 秒')
}
exit $Code
