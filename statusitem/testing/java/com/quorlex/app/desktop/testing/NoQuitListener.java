package com.quorlex.app.desktop.testing;

/** A listener without onQuit. */
public final class NoQuitListener extends Recorder {
    public void onToggleWindow() {
        record("onToggleWindow");
    }

    public void onOpen() {
        record("onOpen");
    }

    public void onToggle() {
        record("onToggle");
    }
}
