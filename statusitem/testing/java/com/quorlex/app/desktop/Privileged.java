package com.quorlex.app.desktop;

/** Runs a program with administrator rights. */
public final class Privileged {
    static {
        NativeLibrary.ensureLoaded();
    }

    private Privileged() {}

    public static native byte[] nativeRun(String path, String[] arguments, String prompt);
}
