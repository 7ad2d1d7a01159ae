package com.quorlex.app.desktop;

/** The application's light or dark appearance. */
public final class MacAppearance {
    static {
        NativeLibrary.ensureLoaded();
    }

    private MacAppearance() {}

    public static native void nativeSet(int value);
}
