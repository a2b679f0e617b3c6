$ErrorActionPreference = 'Continue'
[Console]::InputEncoding = [Text.UTF8Encoding]::new($false)
[Console]::OutputEncoding = [Console]::InputEncoding
$OutputEncoding = [Console]::InputEncoding
if ($PSStyle) { $PSStyle.OutputRendering = 'PlainText' }
foreach ($pexilScope in 'Machine', 'User') {
  $pexilVars = [Environment]::GetEnvironmentVariables($pexilScope)
  foreach ($pexilName in $pexilVars.Keys) { if ($pexilName -ne 'Path' -and $pexilName -ne 'PSModulePath') { Set-Item -LiteralPath "env:$pexilName" -Value $pexilVars[$pexilName] } }
}
$env:Path = (@([Environment]::GetEnvironmentVariable('Path', 'Machine'), [Environment]::GetEnvironmentVariable('Path', 'User')) | Where-Object { $_ }) -join ';'
$pexilTokens = $null; $pexilParseErrors = $null
$pexilAst = [System.Management.Automation.Language.Parser]::ParseFile('C:\Users\O''Neil\AppData\Local\Temp\pexil-hostx\00ff.ps1', [ref]$pexilTokens, [ref]$pexilParseErrors)
if ($pexilParseErrors) { foreach ($pexilPe in $pexilParseErrors) { [Console]::Error.WriteLine("PEXIL [宿主·脚本语法] 第 $([Math]::Min($pexilPe.Extent.StartLineNumber, 3)) 行：$($pexilPe.Message)") }; Remove-Item -LiteralPath 'C:\Users\O''Neil\AppData\Local\Temp\pexil-hostx\00ff.ps1' -ErrorAction Ignore; Remove-Item -LiteralPath $PSCommandPath -ErrorAction Ignore; exit 1 }
# 顶层的 return 前面记下 $?（和 bash 的 return 一样：退出码看 return 前最后一条语句）。
# 例外：return 是 if / 循环块里的第一句（条件已经成立，bash 里条件就是最后一条）算成功
# try / catch 块末尾记下 $?（空块算成功），紧跟 try 的 return 用它（直接看 $? 不准：空 catch 不更新 $?）。变量都带 pexil 前缀：用户脚本能看到这一层的变量
$pexilIns = New-Object System.Collections.Generic.List[object]
$pexilInRoot = { param($n) $p = $n.Parent; while ($p -and -not ($p -is [System.Management.Automation.Language.ScriptBlockAst])) { $p = $p.Parent }; [object]::ReferenceEquals($p, $pexilAst) }
foreach ($pexilR in $pexilAst.FindAll({ param($a) $a -is [System.Management.Automation.Language.ReturnStatementAst] }, $true)) { if (& $pexilInRoot $pexilR) { $pexilB = $pexilR.Parent; $pexilI = $pexilB.Statements.IndexOf($pexilR); $pexilV = '$?'; if ($pexilI -eq 0 -and $pexilB -isnot [System.Management.Automation.Language.NamedBlockAst]) { $pexilV = '$true' } elseif ($pexilI -gt 0 -and $pexilB.Statements[$pexilI - 1] -is [System.Management.Automation.Language.TryStatementAst]) { $pexilV = '$global:pexilTry' }; $pexilIns.Add(@($pexilR.Extent.StartOffset, ('$global:pexilOk = ' + $pexilV + '; '))) } }
foreach ($pexilY in $pexilAst.FindAll({ param($a) $a -is [System.Management.Automation.Language.TryStatementAst] }, $true)) { if (& $pexilInRoot $pexilY) { foreach ($pexilK in (@($pexilY.Body) + @($pexilY.CatchClauses | ForEach-Object { $_.Body }))) { $pexilS = $pexilK.Statements; if ($pexilS.Count -eq 0) { $pexilX = '$global:pexilTry = $true ' } elseif ($pexilS[$pexilS.Count - 1] -is [System.Management.Automation.Language.TryStatementAst]) { continue } else { $pexilX = '; $global:pexilTry = $? ' }; $pexilIns.Add(@(($pexilK.Extent.EndOffset - 1), $pexilX)) } } }
# 脚本最后一条是 try：结尾也按 try / catch 的标记算（不然又是 $? 不准）
$pexilEnd = $pexilAst.EndBlock; if ($pexilEnd -and $pexilEnd.Statements.Count -ge 2 -and $pexilEnd.Statements[$pexilEnd.Statements.Count - 2] -is [System.Management.Automation.Language.TryStatementAst]) { $pexilIns.Add(@($pexilEnd.Statements[$pexilEnd.Statements.Count - 1].Extent.StartOffset, '$global:pexilOk = $global:pexilTry; return; ')) }
if ($pexilIns.Count) { $pexilT = $pexilAst.Extent.Text; foreach ($pexilE in @($pexilIns | Sort-Object { $_[0] } -Descending)) { $pexilT = $pexilT.Insert($pexilE[0], $pexilE[1]) }; [IO.File]::WriteAllText('C:\Users\O''Neil\AppData\Local\Temp\pexil-hostx\00ff.ps1', $pexilT, (New-Object System.Text.UTF8Encoding $true)) }
$global:pexilTry = $true
$global:LASTEXITCODE = $null
$global:pexilOk = $null
$pexilErrors = $Error.Count
try { $input | & 'C:\Users\O''Neil\AppData\Local\Temp\pexil-hostx\00ff.ps1' } finally { Remove-Item -LiteralPath 'C:\Users\O''Neil\AppData\Local\Temp\pexil-hostx\00ff.ps1' -ErrorAction Ignore; Remove-Item -LiteralPath $PSCommandPath -ErrorAction Ignore }
if ($null -eq $global:pexilOk) {
# 没跑到末尾也没经过顶层 return：脚本自己 exit 了（退出码在 $LASTEXITCODE），或函数 / 块里的 return（看有没有出过错）
if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }; exit [int]($Error.Count -gt $pexilErrors)
}
if ($global:pexilOk) { if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE }; exit 0 }
if ($null -ne $LASTEXITCODE -and $LASTEXITCODE -ne 0) { exit $LASTEXITCODE }
exit 1
