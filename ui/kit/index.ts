// Card is left out on purpose: it is built as its own module that the screens
// share, so they import it from "kit/Card" and the main module stays without it.
export { joinClassNames, type ClassNamePart } from "./classNames";
export {
  EMPTY_MARKERS,
  GOVERNOR_UNIT_FEE,
  WEIGHT_UNIT_FEE,
  formatMoney,
  normalizeEmpty,
  preDiscountAmount,
  splitPhones,
} from "./format";
export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export {
  BADGE_VARIANT_TONES,
  resolveBadgeStyle,
  type BadgeFill,
  type BadgeTone,
  type BadgeVariant,
} from "./badgeStyle";
export { Badge, type BadgeProps } from "./Badge";
export { Input, type InputProps } from "./Input";
export { Textarea } from "./Textarea";
export { Label } from "./Label";
export { Tabs, TabsContent, TabsList, TabsTrigger, type TabsProps, type TabsVariant } from "./Tabs";
export {
  Dialog,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  type DialogProps,
} from "./Dialog";
export { Sheet, type SheetProps } from "./Sheet";
export { moveFocusOutOf, useFocusRescue, useLoadMoreFocus } from "./focusRescue";
export { ColumnHeader, LOAD_FAILED_TEXT, TableLoadFailed, TableMessage } from "./Table";
export {
  LocalCopyNote,
  formatCopyTime,
  localCopyText,
  type LocalCopyNoteProps,
} from "./LocalCopyNote";
export {
  FOCUSABLE_SELECTOR,
  collectFocusables,
  focusMainHeading,
  useFocusTrap,
  useShownWhenFree,
} from "./focusTrap";
export {
  DEFAULT_TOAST_DURATION_MS,
  TOAST_REGION_LABEL,
  ToastCenter,
  ToastOutlet,
  useToast,
  type ToastAction,
  type ToastApi,
  type ToastNotice,
  type ToastOptions,
  type ToastTone,
} from "./Toast";
