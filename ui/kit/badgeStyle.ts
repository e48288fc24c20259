export type BadgeTone = "neutral" | "brand" | "success" | "warning" | "danger" | "accent";
export type BadgeFill = "solid" | "outline";
export type BadgeVariant =
  "default" | "outline" | "solid" | "success" | "warning" | "destructive" | "muted";

export const BADGE_VARIANT_TONES: Readonly<Partial<Record<BadgeVariant, BadgeTone>>> = {
  default: "neutral",
  outline: "neutral",
  success: "success",
  warning: "warning",
  destructive: "danger",
  muted: "neutral",
};

const SOLID_STATUS_VARIANTS: readonly BadgeVariant[] = ["success", "warning", "destructive"];

/**
 * With an explicit tone only "outline" changes the fill; without one, only the
 * status variants and "solid" are drawn solid and all else is a neutral outline.
 */
export function resolveBadgeStyle(
  tone?: BadgeTone,
  variant?: BadgeVariant,
): { tone: BadgeTone; fill: BadgeFill } {
  if (tone) return { tone, fill: variant === "outline" ? "outline" : "solid" };
  if (variant === "solid") return { tone: "neutral", fill: "solid" };
  if (variant && SOLID_STATUS_VARIANTS.includes(variant)) {
    return { tone: BADGE_VARIANT_TONES[variant] ?? "neutral", fill: "solid" };
  }
  return { tone: "neutral", fill: "outline" };
}
