// The privileged runner: runs a program with administrator rights after the
// system's authorisation dialog and returns its output behind a status line.
//
// Result protocol (a Java byte array; the first line is the status):
//   "ok\n" + every byte the program wrote to its output, unchanged, up to
//          the end of that output (the exit status is not reported);
//   "canceled\n" when the user dismissed the dialog (platform code -60006);
//   "error <code>\n" for any other failure: the creation of the
//          authorisation, the rights request or the start refused, with the
//          platform's signed status code;
//   null when the virtual machine cannot allocate a string copy or the
//          result (its OutOfMemoryError is then pending, as JNI does).
//
// The program must be one that only root can change or replace (the file,
// and every directory and link on the way to it, root's alone, and its path
// without "="); any other gets "error -60031\n" (the platform's code for a
// tool that cannot run), checked before the dialog and again after it. It
// runs as "/usr/bin/env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin PROGRAM ARGS",
// so with that environment alone, not the application's.
//
// Keeps no state: calls may run on several Java threads at once. A call
// blocks while the dialog shows and until the program closes its output.
#pragma once

#include <jni.h>

extern "C" {

// Privileged.nativeRun(path, arguments, prompt). `arguments` excludes the
// program name; the prompt is shown in the dialog. All three and every array
// element must be non-null; the strings are passed on in modified UTF-8.
JNIEXPORT jbyteArray JNICALL Java_com_quorlex_app_desktop_Privileged_nativeRun(
    JNIEnv* env, jobject receiver, jstring path, jobjectArray arguments,
    jstring prompt);

}  // extern "C"
