package com.quorlex.app.desktop.testing;

import com.quorlex.app.desktop.StatusItem;

/** A listener that, on onToggle, installs its successor from within the callback. */
public final class ReinstallingListener extends Recorder {
    private final Object successor;

    public ReinstallingListener(Object successor) {
        this.successor = successor;
    }

    public void onToggleWindow() {
        record("onToggleWindow");
    }

    public void onOpen() {
        record("onOpen");
    }

    public void onToggle() {
        record("onToggle");
        StatusItem.nativeInstall(successor, new byte[0], new byte[0]);
    }

    public void onQuit() {
        record("onQuit");
    }
}
