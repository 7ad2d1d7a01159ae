package com.quorlex.app.desktop;

/** The Wi-Fi network name and the location permission. */
public final class MacWifi {
    static {
        NativeLibrary.ensureLoaded();
    }

    private MacWifi() {}

    public static native String nativeSsid();

    public static native int nativeLocationStatus();

    public static native void nativeRequestLocation();
}
