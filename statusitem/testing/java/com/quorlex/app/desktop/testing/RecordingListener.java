package com.quorlex.app.desktop.testing;

/** A listener with all four methods. */
public final class RecordingListener extends Recorder {
    public void onToggleWindow() {
        record("onToggleWindow");
    }

    public void onOpen() {
        record("onOpen");
    }

    public void onToggle() {
        record("onToggle");
    }

    public void onQuit() {
        record("onQuit");
    }
}
