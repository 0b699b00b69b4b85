#pragma once
// Numbers of the Windows program's dialogs, controls, strings, commands and
// icon, shared by the resource script and the code. Plain definitions, so
// that the resource compiler reads them too.

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_UPDATE_DIALOG 102
#define IDS_DEVICE_ACCESS 103
#define IDD_DEVICE_ACCESS 104
#define IDR_MAINFRAME 128

#define IDC_UPDATE 1000
#define IDC_DEVICE_VERSION 1008
#define IDC_FILE_VERSION 1010
#define IDC_DEVICE 1014
#define IDC_PROGRESS 1017
#define IDC_ACCESS_TEXT 1020

// The system menu's About command; the low four bits belong to the system.
#define IDM_ABOUTBOX 0x0010
// Beside it, the Device Access command.
#define IDM_DEVICE_ACCESS 0x0020

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
