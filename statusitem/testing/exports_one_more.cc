// A library for the export check's own test: the JNI library's names and
// one more, all exported. Built without sanitizers, which would add type
// information of their own.
#define QL_EXPORT extern "C" __attribute__((visibility("default"))) void

QL_EXPORT Java_com_quorlex_app_desktop_MacAppearance_nativeSet() {}
QL_EXPORT Java_com_quorlex_app_desktop_MacDock_nativeSetVisible() {}
QL_EXPORT Java_com_quorlex_app_desktop_MacWifi_nativeLocationStatus() {}
QL_EXPORT Java_com_quorlex_app_desktop_MacWifi_nativeRequestLocation() {}
QL_EXPORT Java_com_quorlex_app_desktop_MacWifi_nativeSsid() {}
QL_EXPORT Java_com_quorlex_app_desktop_Privileged_nativeRun() {}
QL_EXPORT Java_com_quorlex_app_desktop_StatusItem_nativeInstall() {}
QL_EXPORT Java_com_quorlex_app_desktop_StatusItem_nativeUpdate() {}
QL_EXPORT Java_com_quorlex_app_desktop_Extra_nativeOneMore() {}
