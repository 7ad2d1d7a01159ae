package com.quorlex.app.desktop;

/** The menu-bar status item, as the desktop application declares it. */
public final class StatusItem {
    static {
        NativeLibrary.ensureLoaded();
    }

    private StatusItem() {}

    public static native void nativeInstall(Object listener, byte[] monochromeIcon, byte[] colourIcon);

    public static native void nativeUpdate(String openTitle, String toggleTitle, boolean toggleEnabled,
            String quitTitle, boolean showColour);
}
