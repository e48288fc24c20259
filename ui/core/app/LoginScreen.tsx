import { useLayoutEffect, useRef, useState } from "react";
import { apiClient, isInShell } from "../api";
// Straight from the kit's modules: the barrel would bring the whole kit into
// the first screen's module.
import { Button } from "../../kit/Button";
import { Input } from "../../kit/Input";
import { Label } from "../../kit/Label";
import { useToast } from "../../kit/Toast";
import { loginDiagnostic, loginFailureText } from "./loginError";
import { focusWhenNothingHasFocus } from "./ModuleBoundary";

export interface LoginScreenProps {
  onLoggedIn: () => void;
}

export function LoginScreen({ onLoggedIn }: LoginScreenProps) {
  const toast = useToast();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  // Enter can arrive again before the disabled button is drawn.
  const running = useRef(false);
  const usernameField = useRef<HTMLInputElement>(null);
  const passwordField = useRef<HTMLInputElement>(null);

  // The form is painted before this code has loaded, so the agent may have
  // typed already: hydration keeps what the fields hold, and the state takes
  // it over here, before anything reads it.
  useLayoutEffect(() => {
    const typedName = usernameField.current?.value ?? "";
    const typedPassword = passwordField.current?.value ?? "";
    if (typedName !== "") setUsername(typedName);
    if (typedPassword !== "") setPassword(typedPassword);
    // After a log-out or a 401 the focus went with the workbench.
    focusWhenNothingHasFocus(usernameField.current);
  }, []);

  const canSubmit = !busy && username.trim() !== "" && password !== "";

  const submit = async () => {
    const name = username.trim();
    if (running.current || name === "" || password === "") return;
    running.current = true;
    setBusy(true);
    try {
      await apiClient.login(name, password);
      toast.success(`登录成功（${name}）`);
      // The form stays busy until the workbench replaces it: its module may
      // still be loading, and a second login must not be sent meanwhile.
      onLoggedIn();
      return;
    } catch (err) {
      console.error("[login] 登录失败", {
        ts: new Date().toISOString(),
        username: name,
        errMsg: loginDiagnostic(err),
        env: isInShell() ? "quillon" : "browser",
      });
      toast.error(`登录失败：${loginFailureText(err)}`);
    }
    running.current = false;
    setBusy(false);
  };

  return (
    <div className="login-view">
      <form
        className="card login-card"
        aria-labelledby="login-title"
        aria-describedby="login-description"
        onSubmit={(event) => {
          // Enter is handled by the password field alone; the user-name field must not submit.
          event.preventDefault();
        }}
      >
        <h1 id="login-title" className="login-title">
          Qarvel 工作台
        </h1>
        <p id="login-description" className="dialog-description">
          电梯检测 SaaS · 请登录后进入
        </p>
        <div className="login-fields">
          <div className="form-field">
            <Label htmlFor="login-username">用户名</Label>
            <Input
              ref={usernameField}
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
              ref={passwordField}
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
