package com.quorlex.app.desktop;

/**
 * The Dock icon. Its native method is an instance method, unlike the others:
 * the bridge ignores its receiver either way.
 */
public final class MacDock {
    static {
        NativeLibrary.ensureLoaded();
    }

    public native void nativeSetVisible(boolean visible);
}
