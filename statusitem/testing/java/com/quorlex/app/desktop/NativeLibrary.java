package com.quorlex.app.desktop;

/** Loads libquorlex-statusitem once, from the path the test runner names. */
final class NativeLibrary {
    static {
        System.load(System.getProperty("quorlex.statusitem.library"));
    }

    private NativeLibrary() {}

    static void ensureLoaded() {}
}
