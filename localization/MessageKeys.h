#pragma once
// Every key that the console, the setup and the uninstaller ask of a language file: the message
// and name keys of section "strings" (look them up with GetLangString(key::X)) and the keys of
// the window sections that translate their controls. The windows use these names; the shipped
// language files are checked against these lists, so a key added to a program goes here first.

#include <array>
#include <span>
#include <string_view>

namespace qbx::localization {

namespace key {

// Caption of every message box of the three programs.
inline constexpr std::string_view idinfo = "idinfo";

// Console: protection state and the main window's switches.
inline constexpr std::string_view HasRun = "HasRun";
inline constexpr std::string_view NotRun = "NotRun";
inline constexpr std::string_view RunSvc = "RunSvc";
inline constexpr std::string_view StopSvc = "StopSvc";
inline constexpr std::string_view LetExport = "LetExport";
inline constexpr std::string_view KitExport = "KitExport";
inline constexpr std::string_view StopSvcFal = "StopSvcFal";
inline constexpr std::string_view RunLSvcFal = "RunLSvcFal";
inline constexpr std::string_view RunRSvcFal = "RunRSvcFal";
inline constexpr std::string_view KitExportFal = "KitExportFal";
inline constexpr std::string_view LetExportFal = "LetExportFal";
inline constexpr std::string_view DisableQBX = "DisableQBX";
inline constexpr std::string_view DisableSuc = "DisableSuc";
inline constexpr std::string_view DisableFal = "DisableFal";
inline constexpr std::string_view GetSevDataFal = "GetSevDataFal";

// Console: login window.
inline constexpr std::string_view ServerNull = "ServerNull";
inline constexpr std::string_view PortNull = "PortNull";
inline constexpr std::string_view PWError = "PWError";
// First contact with a service over TLS: trust its certificate (the fingerprint follows)? And
// the refusal of a service whose certificate differs from the one trusted.
inline constexpr std::string_view CertNewAsk = "CertNewAsk";
inline constexpr std::string_view CertChgErr = "CertChgErr";

// Console: file states and file operations. The open-failure text is
// OpenFile + "[ " + path + " ]" + OpenFal; a batch reports EnList/DeList + "[　" + count + " ]" +
// OperFiles.
inline constexpr std::string_view idde = "idde";
inline constexpr std::string_view iden = "iden";
inline constexpr std::string_view idoh = "idoh";
inline constexpr std::string_view OpenFile = "OpenFile";
inline constexpr std::string_view OpenFal = "OpenFal";
// Offline changes refused: OpenFile + "[ " + path + " ]" + the reason (InUseFal then the holders'
// process numbers).
inline constexpr std::string_view InUseFal = "InUseFal";
inline constexpr std::string_view InUseUnk = "InUseUnk";
inline constexpr std::string_view FltDirFal = "FltDirFal";

// Console for a terminal (qbxctl): the service out of reach (the reason follows), no password,
// a lock that nobody could confirm.
inline constexpr std::string_view SvcUnreach = "SvcUnreach";
inline constexpr std::string_view NoPassword = "NoPassword";
inline constexpr std::string_view LockConfirm = "LockConfirm";
inline constexpr std::string_view EnList = "EnList";
inline constexpr std::string_view DeList = "DeList";
inline constexpr std::string_view OperFiles = "OperFiles";
inline constexpr std::string_view EnFileSuc = "EnFileSuc";
inline constexpr std::string_view EnFileFal = "EnFileFal";
inline constexpr std::string_view DeFileSuc = "DeFileSuc";
inline constexpr std::string_view DeFileFal = "DeFileFal";

// Console: password change window.
inline constexpr std::string_view EqualPWErr = "EqualPWErr";
inline constexpr std::string_view OldPWErr = "OldPWErr";
inline constexpr std::string_view SetNewPWSuc = "SetNewPWSuc";
inline constexpr std::string_view SetNewPWErr = "SetNewPWErr";
// An empty new password is refused before anything is sent.
inline constexpr std::string_view NewPWNull = "NewPWNull";

// Setup. A failed driver start asks InstSuc + InstRestart in one box.
inline constexpr std::string_view running = "running";
inline constexpr std::string_view NoAdmin = "NoAdmin";
inline constexpr std::string_view LoadPriv = "LoadPriv";
inline constexpr std::string_view OSUpdate = "OSUpdate";
inline constexpr std::string_view NOSQLSvc = "NOSQLSvc";
inline constexpr std::string_view registerfalse = "registerfalse";
inline constexpr std::string_view instfalse = "instfalse";
inline constexpr std::string_view SetConFal = "SetConFal";
inline constexpr std::string_view InstMSuc = "InstMSuc";
inline constexpr std::string_view InstSvcFal = "InstSvcFal";
inline constexpr std::string_view InstDrvFal = "InstDrvFal";
inline constexpr std::string_view InstSuc = "InstSuc";
inline constexpr std::string_view InstRestart = "InstRestart";
inline constexpr std::string_view UnInstFileMiss = "UnInstFileMiss";

// Setup on this system: the base folder's safety, key material, the first password and the key
// backup; the dialog that takes a new password or passphrase twice.
inline constexpr std::string_view UnsafePath = "UnsafePath";
inline constexpr std::string_view KeyFal = "KeyFal";
inline constexpr std::string_view FirstPW = "FirstPW";
inline constexpr std::string_view PWFal = "PWFal";
inline constexpr std::string_view KeyBackup = "KeyBackup";
inline constexpr std::string_view Passphrase = "Passphrase";
inline constexpr std::string_view KeyBackupSuc = "KeyBackupSuc";
inline constexpr std::string_view KeyBackupFal = "KeyBackupFal";
inline constexpr std::string_view SecretAgain = "SecretAgain";
inline constexpr std::string_view SecretDiffer = "SecretDiffer";
inline constexpr std::string_view SecretEmpty = "SecretEmpty";
inline constexpr std::string_view SecretOk = "SecretOk";
inline constexpr std::string_view SecretCancel = "SecretCancel";
// Uninstaller.
inline constexpr std::string_view UninstSuc = "UninstSuc";
// Uninstaller: whether to delete the key material too.
inline constexpr std::string_view DelKey = "DelKey";

// Names, not messages: the programs-menu folder and the two shortcuts. The setup spells the
// uninstaller's "Uninst", the uninstaller "UnInst"; keys match without regard to case.
inline constexpr std::string_view programs = "programs";
inline constexpr std::string_view QBX_M = "QBX_M";
inline constexpr std::string_view Uninst = "Uninst";
inline constexpr std::string_view UnInst = "UnInst";

}  // namespace key

// Keys of one window's section, named after the window ("Frm_QBXMain").
struct WindowTextKeys {
    std::string_view section;
    std::span<const std::string_view> keys;
};

struct ProgramTextKeys {
    std::string_view program;
    std::span<const std::string_view> messageKeys;
    std::span<const WindowTextKeys> windows;
};

namespace detail {

inline constexpr auto ConsoleMessageKeys = std::to_array<std::string_view>({
    key::idinfo,     key::HasRun,     key::NotRun,     key::RunSvc,        key::StopSvc,      key::LetExport,
    key::KitExport,  key::StopSvcFal, key::RunLSvcFal, key::RunRSvcFal,    key::KitExportFal, key::LetExportFal,
    key::DisableQBX, key::DisableSuc, key::DisableFal, key::GetSevDataFal, key::ServerNull,   key::PortNull,
    key::PWError,    key::idde,       key::iden,       key::idoh,          key::OpenFile,     key::OpenFal,
    key::EnList,     key::DeList,     key::OperFiles,  key::EnFileSuc,     key::EnFileFal,    key::DeFileSuc,
    key::DeFileFal,  key::EqualPWErr, key::OldPWErr,   key::SetNewPWSuc,   key::SetNewPWErr,  key::InUseFal,
    key::InUseUnk,   key::FltDirFal,  key::SvcUnreach, key::NoPassword,    key::LockConfirm,  key::NewPWNull,
    key::CertNewAsk, key::CertChgErr,
});

inline constexpr auto SetupMessageKeys = std::to_array<std::string_view>({
    key::idinfo,        key::running,      key::NoAdmin,        key::LoadPriv,     key::OSUpdate,    key::NOSQLSvc,
    key::registerfalse, key::instfalse,    key::SetConFal,      key::InstMSuc,     key::InstSvcFal,  key::InstDrvFal,
    key::InstSuc,       key::InstRestart,  key::UnInstFileMiss, key::programs,     key::QBX_M,       key::Uninst,
    key::UnsafePath,    key::KeyFal,       key::FirstPW,        key::PWFal,        key::KeyBackup,   key::Passphrase,
    key::KeyBackupSuc,  key::KeyBackupFal, key::SecretAgain,    key::SecretDiffer, key::SecretEmpty, key::SecretOk,
    key::SecretCancel,
});

inline constexpr auto UninstallerMessageKeys = std::to_array<std::string_view>({
    key::idinfo,
    key::UninstSuc,
    key::QBX_M,
    key::UnInst,
    key::programs,
    key::DelKey,
});

inline constexpr auto FrmQBXMainKeys = std::to_array<std::string_view>({
    "Caption",
    "RzLabel8.Caption",
    "Label2.Caption",
    "LbSevStatus.Caption",
    "BtSev.Caption",
    "RzLabel4.Caption",
    "BtOut.Caption",
    "RzLabel1.Caption",
    "BtLock.Caption",
    "RzLabel2.Caption",
    "BtOper.Caption",
    "LbPW.Caption",
    "BtExit.Caption",
});

inline constexpr auto FrmDBOperKeys = std::to_array<std::string_view>({
    "Caption",
    "LVfn.Columns[0].Caption",
    "LVfn.Columns[1].Caption",
    "LVfn.Columns[2].Caption",
    "BtAdd.Caption",
    "BtEn.Caption",
    "BtDe.Caption",
    "BtClose.Caption",
    "A1.Caption",
    "D1.Caption",
    "E1.Caption",
    "N3.Caption",
    "C1.Caption",
    "BtCancel.Caption",
});

// Label1 and Label2 are the labels beside the old and the new password.
inline constexpr auto FrmChangePWKeys = std::to_array<std::string_view>({
    "Caption",
    "Label1.Caption",
    "Label2.Caption",
    "BtnOK.Caption",
    "cxButton1.Caption",
    "CBShow.Caption",
});

// BtPath keeps "..." and BtInst its built-in caption in every language.
inline constexpr auto FrmInstMainKeys = std::to_array<std::string_view>({
    "LbExit.Caption",
    "LbExit.Hint",
    "Label1.Caption",
    "CBMOnly.Caption",
    "BtUninst.Caption",
    "BtUninst.Hint",
});

inline constexpr auto FrmUninstMainKeys = std::to_array<std::string_view>({
    "Caption",
    "Label1.Caption",
    "BtYes.Caption",
    "BtNo.Caption",
});

inline constexpr std::array<WindowTextKeys, 3> ConsoleWindows{{
    {"Frm_QBXMain", FrmQBXMainKeys},
    {"Frm_DBOper", FrmDBOperKeys},
    {"Frm_ChangePW", FrmChangePWKeys},
}};
inline constexpr std::array<WindowTextKeys, 1> SetupWindows{{{"Frm_InstMain", FrmInstMainKeys}}};
inline constexpr std::array<WindowTextKeys, 1> UninstallerWindows{{{"Frm_UninstMain", FrmUninstMainKeys}}};

}  // namespace detail

inline constexpr std::array<ProgramTextKeys, 3> ProgramTexts{{
    {"QBX_M", detail::ConsoleMessageKeys, detail::ConsoleWindows},
    {"QBX_Setup", detail::SetupMessageKeys, detail::SetupWindows},
    {"Unrig", detail::UninstallerMessageKeys, detail::UninstallerWindows},
}};

}  // namespace qbx::localization
