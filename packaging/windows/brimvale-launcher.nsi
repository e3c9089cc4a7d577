; The per-user installer of the Windows programs: no administrator rights, everything in the
; player's own folders, so the launcher can replace itself where it is installed (its update moves
; the running program aside to "<name>.old" and writes the new one beside it).
;
; scripts/make-windows-installer compiles it; it defines
;   VERSION       the product's version (1.2.3)
;   OUTFILE       the installer to write
;   PROGRAM_DIR   the folder that holds the programs
;   PROGRAMS_NSH  an include whose macro ForEachProgram names every program to install
;   MAIN_PROGRAM  the program the shortcuts start
;   ICON          (optional) the programs' icon
;   SIGN_COMMAND  (optional) a command that signs the file it is given, for the uninstaller and
;                 the installer

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include "${PROGRAMS_NSH}"

!define PRODUCT "Brimvale Launcher"
!define PUBLISHER "Brimvale"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleLauncher"
!define UNINSTALLER "uninstall.exe"
; What the launcher keeps (src/core/model/paths.cpp): settings, the game's configuration, the
; cache, logs, and the game itself in client\<channel> unless the player chose another folder.
!define DATA_DIR "$LOCALAPPDATA\Brimvale"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright ${PUBLISHER}"

!ifdef SIGN_COMMAND
    ; Run by makensis on the finished uninstaller (before it is packed) and installer.
    !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
    !finalize '${SIGN_COMMAND} "%1"' = 0
!endif

!ifdef ICON
    !define MUI_ICON "${ICON}"
    !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
; The window is offered at the end; the command-line program has nothing to show there.
!if "${MAIN_PROGRAM}" == "brimvale-launcher.exe"
    !define MUI_FINISHPAGE_RUN "$INSTDIR\${MAIN_PROGRAM}"
    !insertmacro MUI_PAGE_FINISH
!endif
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!macro InstallProgram NAME
    File "${PROGRAM_DIR}/${NAME}"
    ; A leftover of a self-update of the version installed before.
    Delete "$INSTDIR\${NAME}.old"
!macroend

!macro RemoveProgram NAME
    Delete "$INSTDIR\${NAME}"
    ; What a self-update may leave: the program it moved aside and an unfinished new copy.
    Delete "$INSTDIR\${NAME}.old"
    Delete "$INSTDIR\${NAME}.brimvaletmp"
!macroend

; Sets $R1 to NAME when it is installed and in use: Windows does not let a running program be
; opened for writing.
!macro FindProgramInUse NAME
    ${If} ${FileExists} "$INSTDIR\${NAME}"
        ClearErrors
        FileOpen $R0 "$INSTDIR\${NAME}" a
        ${If} ${Errors}
            StrCpy $R1 "${NAME}"
        ${Else}
            FileClose $R0
        ${EndIf}
    ${EndIf}
!macroend

; Before anything is replaced or removed, every program must be closed: a running one would stay
; behind, half an installation. A silent run ends at once with nothing changed.
!macro RequireProgramsClosed PREFIX
    Function ${PREFIX}RequireProgramsClosed
        retry:
        StrCpy $R1 ""
        !insertmacro ForEachProgram FindProgramInUse
        ${If} $R1 != ""
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
                "Close ${PRODUCT} before going on: $INSTDIR\$R1 is in use." /SD IDCANCEL IDRETRY retry
            Abort
        ${EndIf}
    FunctionEnd
!macroend
!insertmacro RequireProgramsClosed ""
!insertmacro RequireProgramsClosed "un."

Section "${PRODUCT}" SectionPrograms
    SectionIn RO
    SetShellVarContext current
    SetOutPath "$INSTDIR"
    !insertmacro ForEachProgram InstallProgram
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${MAIN_PROGRAM}"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${MAIN_PROGRAM}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Unselected unless the player ticks it, or a silent install is given /DESKTOP.
Section /o "Desktop shortcut" SectionDesktop
    SetShellVarContext current
    CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${MAIN_PROGRAM}"
SectionEnd

Function .onInit
    Call RequireProgramsClosed
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/DESKTOP" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SectionDesktop} ${SF_SELECTED}
    ${EndIf}
FunctionEnd

Function un.onInit
    Call un.RequireProgramsClosed
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    ; The game and the player's settings stay unless the player asks, or a silent uninstall is
    ; given /REMOVEDATA. A folder the player chose for the game lies outside and always stays:
    ; it may hold files of theirs.
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/REMOVEDATA" $1
    ${If} ${Errors}
        StrCpy $1 0
        ${IfNot} ${Silent}
        ${AndIf} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Also remove the game and your settings (${DATA_DIR})?$\r$\n$\r$\nA game folder you chose yourself is kept either way." IDYES`
            StrCpy $1 1
        ${EndIf}
    ${Else}
        StrCpy $1 1
    ${EndIf}
    ${If} $1 == 1
        RMDir /r "${DATA_DIR}"
    ${EndIf}

    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$DESKTOP\${PRODUCT}.lnk"
    !insertmacro ForEachProgram RemoveProgram
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    Delete "$INSTDIR\${UNINSTALLER}"
    ; Only when empty: a file the player put there stays, and so does its folder.
    RMDir "$INSTDIR"
SectionEnd
