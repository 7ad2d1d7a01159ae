package com.quorlex.app.desktop.testing;

/** A listener whose every method records its call and then throws. */
public final class ThrowingListener extends Recorder {
    private void fail(String method) {
        record(method);
        throw new IllegalStateException(method + " failed");
    }

    public void onToggleWindow() {
        fail("onToggleWindow");
    }

    public void onOpen() {
        fail("onOpen");
    }

    public void onToggle() {
        fail("onToggle");
    }

    public void onQuit() {
        fail("onQuit");
    }
}
