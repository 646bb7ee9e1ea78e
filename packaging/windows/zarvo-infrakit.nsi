; The Windows installer of the sync agent: a per-user install, no administrator rights.
;
;   makensis -DVERSION=1.1.0.18.6 -DFILEVERSION=1.1.0.18 -DSTAGE=<folder with the program and its data files>
;            -DOUTFILE=<installer.exe> packaging/windows/zarvo-infrakit.nsi
;
; The program and its data files go into <data root>\ZARVO-Infrakit, the agent's working
; folder (its logs\ is what "Open Logfile" opens); when that folder cannot be written, into
; %LOCALAPPDATA%\ZARVO-Infrakit. An install over an earlier one goes where that one is and
; replaces only the program and its data files: config.txt, the state files, logs\ and
; backup\ stay as they are. The uninstaller takes away what the installer put there and
; leaves the user's files.
;
; Silent install for an organisation's PCs (all options are optional):
;   setup.exe /S /SERVICE=https://host/kuura /ORG=<organisation uuid> /DATAROOT=D:\zarvo-pilot-data
;             /AUTOSTART=0
; /SERVICE, /ORG and /DATAROOT preset ZARVO_BASE_URL, ZARVO_ORGANIZATION_UUID and
; ZARVO_DATA_ROOT in the user's field settings file %APPDATA%\zarvo-infrakit\environment
; (other lines of that file are kept); /AUTOSTART=0 leaves out the start at sign-in.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestSupportedOS all

!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh

!ifndef VERSION
  !error "VERSION is not defined (makensis -DVERSION=...)"
!endif
!ifndef STAGE
  !error "STAGE is not defined (makensis -DSTAGE=<folder>)"
!endif
!ifndef FILEVERSION
  !error "FILEVERSION is not defined (four numbers, makensis -DFILEVERSION=1.1.0.18)"
!endif
!ifndef OUTFILE
  !define OUTFILE "zarvo-infrakit-${VERSION}-setup.exe"
!endif

!define APP "ZARVO-Infrakit"
!define EXE "zarvo-infrakit.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define DEFAULT_DATA_ROOT "C:\zarvo-pilot-data"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${STAGE}\favicon_new.ico"
UninstallIcon "${STAGE}\favicon_new.ico"
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${FILEVERSION}"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "FileDescription" "${APP} sync agent installer"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${APP}"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Service
Var Org
Var DataRoot

; --------------------------------------------------------------------------- field settings
; Rewrites the field settings file with NAME=value lines for the options given, keeping its
; other lines. A file the installer made is UTF-16 with a byte order mark (so any path can be
; written); a file written by hand in 8-bit text keeps that form, its lines as they were. The
; new file is written beside the old one and then put in its place in one step.
!macro WriteLine handle utf16 text
  ${If} ${utf16} == 1
    FileWriteUTF16LE ${handle} "${text}$\r$\n"
  ${Else}
    FileWrite ${handle} "${text}$\r$\n"
  ${EndIf}
!macroend

Function WriteFieldSettings
  ${If} $Service == ""
  ${AndIf} $Org == ""
  ${AndIf} $DataRoot == ""
    Return
  ${EndIf}
  StrCpy $R9 "$APPDATA\zarvo-infrakit"
  CreateDirectory $R9
  StrCpy $R8 "$R9\environment"
  StrCpy $R7 "$R9\environment.new"
  ; $R6: 1 when the file is (or becomes) UTF-16.
  StrCpy $R6 1
  ClearErrors
  FileOpen $R5 $R8 r
  ${IfNot} ${Errors}
    FileReadByte $R5 $0
    FileReadByte $R5 $1
    ${If} $0 != 255
    ${OrIf} $1 != 254
      StrCpy $R6 0
    ${EndIf}
    FileSeek $R5 0 SET
  ${EndIf}
  ClearErrors
  FileOpen $R4 $R7 w
  ${If} ${Errors}
    DetailPrint "The field settings file $R7 cannot be written; the settings of the command line are not saved"
    ${IfThen} $R5 != "" ${|} FileClose $R5 ${|}
    Return
  ${EndIf}
  ${If} $R6 == 1
    FileWriteUTF16LE /BOM $R4 ""
  ${EndIf}
  ; The old lines, without those of the settings given now.
  ${If} $R5 != ""
    ${If} $R6 == 1
      FileSeek $R5 2 SET
    ${EndIf}
    ${Do}
      ClearErrors
      ${If} $R6 == 1
        FileReadUTF16LE $R5 $2
      ${Else}
        FileRead $R5 $2
      ${EndIf}
      ${IfThen} ${Errors} ${|} ${Break} ${|}
      ; Without its line end.
      ${Do}
        StrCpy $3 $2 1 -1
        ${If} $3 == "$\n"
        ${OrIf} $3 == "$\r"
          StrCpy $2 $2 -1
        ${Else}
          ${Break}
        ${EndIf}
      ${Loop}
      StrCpy $3 $2 15
      StrCpy $4 $2 24
      StrCpy $5 $2 16
      ${If} $Service != ""
      ${AndIf} $3 == "ZARVO_BASE_URL="
        ${Continue}
      ${EndIf}
      ${If} $Org != ""
      ${AndIf} $4 == "ZARVO_ORGANIZATION_UUID="
        ${Continue}
      ${EndIf}
      ${If} $DataRoot != ""
      ${AndIf} $5 == "ZARVO_DATA_ROOT="
        ${Continue}
      ${EndIf}
      !insertmacro WriteLine $R4 $R6 "$2"
    ${Loop}
    FileClose $R5
  ${Else}
    !insertmacro WriteLine $R4 $R6 "# Field settings of ${APP}: NAME=value lines"
  ${EndIf}
  ${If} $Service != ""
    !insertmacro WriteLine $R4 $R6 "ZARVO_BASE_URL=$Service"
  ${EndIf}
  ${If} $Org != ""
    !insertmacro WriteLine $R4 $R6 "ZARVO_ORGANIZATION_UUID=$Org"
  ${EndIf}
  ${If} $DataRoot != ""
    !insertmacro WriteLine $R4 $R6 "ZARVO_DATA_ROOT=$DataRoot"
  ${EndIf}
  ClearErrors
  FileClose $R4
  ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
  System::Call 'kernel32::MoveFileExW(w "$R7", w "$R8", i 9) i .r0'
  ${If} $0 == 0
    Delete $R7
    DetailPrint "The field settings file $R8 could not be replaced; it stays as it was"
  ${Else}
    DetailPrint "Field settings written to $R8"
  ${EndIf}
FunctionEnd

; --------------------------------------------------------------------------- command line
; The value of option $R1 (as "/SERVICE=") in the command line $R0, in $R2; the error flag set
; when it is not given. A value reaches to the next " /" (an address or a path may hold "/"),
; or stands in double quotes.
Function GetArg
  Push $3
  Push $4
  Push $5
  Push $6
  StrLen $3 $R1
  StrLen $6 $R0
  StrCpy $4 0
  StrCpy $R2 ""
  ClearErrors
  ${Do}
    ${If} $4 > $6
      SetErrors
      ${Break}
    ${EndIf}
    StrCpy $5 $R0 $3 $4
    ${If} $5 == $R1
      ; At the start or after a blank only.
      IntOp $5 $4 - 1
      StrCpy $5 $R0 1 $5
      ${If} $4 == 0
      ${OrIf} $5 == " "
        IntOp $4 $4 + $3
        StrCpy $R2 $R0 "" $4
        StrCpy $5 $R2 1
        ${If} $5 == '"'
          StrCpy $R2 $R2 "" 1
          StrCpy $4 0
          ${Do}
            StrCpy $5 $R2 1 $4
            ${IfThen} $5 == "" ${|} ${Break} ${|}
            ${IfThen} $5 == '"' ${|} ${Break} ${|}
            IntOp $4 $4 + 1
          ${Loop}
          StrCpy $R2 $R2 $4
        ${Else}
          StrCpy $4 0
          ${Do}
            StrCpy $5 $R2 2 $4
            ${IfThen} $5 == "" ${|} ${Break} ${|}
            ${IfThen} $5 == " /" ${|} ${Break} ${|}
            IntOp $4 $4 + 1
          ${Loop}
          StrCpy $R2 $R2 $4
        ${EndIf}
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $4 $4 + 1
  ${Loop}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; --------------------------------------------------------------------------- install

Section "-Program" SecProgram
  ; The agent's folder must be writable by this user: it is the agent's working folder.
  ClearErrors
  CreateDirectory $INSTDIR
  FileOpen $0 "$INSTDIR\.zarvo-install-check" w
  ${If} ${Errors}
    StrCpy $1 "$LOCALAPPDATA\${APP}"
    DetailPrint "$INSTDIR cannot be written by this user; installing into $1"
    StrCpy $INSTDIR $1
    ClearErrors
    CreateDirectory $INSTDIR
    FileOpen $0 "$INSTDIR\.zarvo-install-check" w
    ${If} ${Errors}
      Abort "Neither the data root's folder nor $INSTDIR can be written by this user"
    ${EndIf}
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\.zarvo-install-check"

  SetOutPath $INSTDIR
  File "${STAGE}\${EXE}"
  File "${STAGE}\logo.png"
  File "${STAGE}\favicon_new.ico"
  File "${STAGE}\AmazonRootCA1.pem"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The Start menu entry starts the agent in its own folder.
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/M=${EXE} /S=0K /G=0" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call WriteFieldSettings
SectionEnd

Section "Start at sign-in" SecAutostart
  WriteRegStr HKCU "${RUN_KEY}" "${APP}" '"$INSTDIR\${EXE}"'
SectionEnd

; An install without the start at sign-in takes away the entry of an earlier one.
Section "-Autostart off"
  ${IfNot} ${SectionIsSelected} ${SecAutostart}
    DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  ${EndIf}
SectionEnd

; (after the sections, whose numbers it uses)
Function .onInit
  ${GetParameters} $R0
  StrCpy $R1 "/SERVICE="
  Call GetArg
  ${IfThen} ${Errors} ${|} StrCpy $R2 "" ${|}
  StrCpy $Service $R2
  StrCpy $R1 "/ORG="
  Call GetArg
  ${IfThen} ${Errors} ${|} StrCpy $R2 "" ${|}
  StrCpy $Org $R2
  StrCpy $R1 "/DATAROOT="
  Call GetArg
  ${IfThen} ${Errors} ${|} StrCpy $R2 "" ${|}
  StrCpy $DataRoot $R2
  StrCpy $R1 "/AUTOSTART="
  Call GetArg
  ${IfNot} ${Errors}
  ${AndIf} $R2 == "0"
    !insertmacro UnselectSection ${SecAutostart}
  ${EndIf}
  ; /D= names the folder itself; else the data root's folder of the agent, or the folder of
  ; an earlier install.
  ${If} $INSTDIR == ""
    ${If} $DataRoot != ""
      StrCpy $INSTDIR "$DataRoot\${APP}"
    ${Else}
      ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
      ${If} $1 != ""
        StrCpy $INSTDIR $1
      ${Else}
        StrCpy $INSTDIR "${DEFAULT_DATA_ROOT}\${APP}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

; --------------------------------------------------------------------------- uninstall
; Only what the installer put there goes: the user's config.txt, the state files, logs\,
; backup\, the field settings file and the password key stay, and so does the folder that
; holds them.
Section "Uninstall"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\logo.png"
  Delete "$INSTDIR\favicon_new.ico"
  Delete "$INSTDIR\AmazonRootCA1.pem"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  ; Gone only when nothing of the user's is left in it.
  RMDir $INSTDIR
SectionEnd
