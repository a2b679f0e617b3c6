$VBox = '/home/O''Neil/PEXIL/cache/install-0badc0de/VirtualBox-7.2.20-175154-Win.exe'; $MsiLog = '/home/O''Neil/PEXIL/logs/vbox-install-20261214-093000.log'; $Result = '/home/O''Neil/PEXIL/logs/vbox-install-20261214-093000.result'; $VcRedist = '/home/O’’Brien/vc_redist.x64.exe';

function Note([string]$s) { Add-Content -LiteralPath $Result -Value $s -Encoding UTF8 }
try {
  if ($VcRedist) {
    $p = Start-Process -FilePath $VcRedist -ArgumentList '/install','/quiet','/norestart' -Wait -PassThru
    Note "vcredist=$($p.ExitCode)"
    if ($p.ExitCode -notin 0, 1638, 3010) { exit 2 }
  }
  $p = Start-Process -FilePath $VBox -ArgumentList '--silent','--ignore-reboot','--msi-log-file',('"' + $MsiLog + '"'),'--msiparams','VBOX_INSTALLDESKTOPSHORTCUT=0','VBOX_INSTALLQUICKLAUNCHSHORTCUT=0' -Wait -PassThru
  Note "vbox=$($p.ExitCode)"
  exit $p.ExitCode
} catch {
  Note "error=$($_.Exception.Message)"
  exit 3
}
