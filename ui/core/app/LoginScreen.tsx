import { useState } from "react";
import { apiClient, isInShell } from "../api";
import { Button, Input, Label, useToast } from "../../kit";
import { describeLoginError } from "./loginError";

export interface LoginScreenProps {
  onLoggedIn: () => void;
}

export function LoginScreen({ onLoggedIn }: LoginScreenProps) {
  const toast = useToast();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    const name = username.trim();
    setBusy(true);
    try {
      await apiClient.login(name, password);
      toast.success(`登录成功（${name}）`);
      onLoggedIn();
    } catch (err) {
      const { message, detail } = describeLoginError(err);
      console.error("[login] 登录失败", {
        ts: new Date().toISOString(),
        username: name,
        errMsg: message + detail,
        env: isInShell() ? "quillon" : "browser",
      });
      toast.error(`登录失败：${message}${detail ? ` ${detail}` : ""}`);
    } finally {
      setBusy(false);
    }
  };

  const canSubmit = !busy && username.trim() !== "" && password !== "";

  return (
    <div
      style={{
        minHeight: "100vh",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        background: "color-mix(in srgb, var(--muted) 30%, transparent)",
      }}
    >
      <form
        className="card"
        style={{ width: 360, padding: "var(--space-8)" }}
        aria-labelledby="login-title"
        onSubmit={(event) => {
          // Enter is handled by the password field alone; the user-name field must not submit.
          event.preventDefault();
        }}
      >
        <h1 id="login-title" style={{ fontSize: "var(--text-2xl)" }}>
          Qarvel 工作台
        </h1>
        <p className="dialog-description">电梯检测 SaaS · 请登录后进入</p>
        <div
          style={{
            display: "flex",
            flexDirection: "column",
            gap: "var(--space-3)",
            marginTop: "var(--space-6)",
          }}
        >
          <div className="form-field">
            <Label htmlFor="login-username">用户名</Label>
            <Input
              id="login-username"
              autoComplete="username"
              placeholder="坐席账号"
              value={username}
              onChange={(event) => setUsername(event.target.value)}
            />
          </div>
          <div className="form-field">
            <Label htmlFor="login-password">密码</Label>
            <Input
              id="login-password"
              type="password"
              autoComplete="current-password"
              placeholder="••••••"
              value={password}
              onChange={(event) => setPassword(event.target.value)}
              onEnter={() => void submit()}
            />
          </div>
          <Button block loading={busy} disabled={!canSubmit} onClick={() => void submit()}>
            {busy ? "登录中…" : "登 录"}
          </Button>
        </div>
      </form>
    </div>
  );
}
