import type { ElevatorListItem } from "../../core/records";
import {
  Dialog,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  formatMoney,
  normalizeEmpty,
} from "../../kit";
import { DetailRow } from "./DetailRow";
import { specKeys, textOr, withUnit } from "./registryView";

export interface ElevatorDetailDialogProps {
  item: ElevatorListItem | null;
  onClose: () => void;
}

export function ElevatorDetailDialog({ item, onClose }: ElevatorDetailDialogProps) {
  return (
    <Dialog
      open={item !== null}
      onOpenChange={(open) => {
        if (!open) onClose();
      }}
    >
      {item && <ElevatorDetail key={String(item.elevatorId)} item={item} />}
    </Dialog>
  );
}

function ElevatorDetail({ item }: { item: ElevatorListItem }) {
  const organizations = item.organizations ?? [];
  const contacts = item.contacts ?? [];
  const maintain = item.maintainPayload ?? {};
  return (
    <>
      <DialogHeader>
        <DialogTitle>{item.devName || "电梯档案"}</DialogTitle>
        <DialogDescription>
          {item.deviceNo} · {item.installAddress} · 年检费 {formatMoney(item.annualInspectionFee)}
        </DialogDescription>
      </DialogHeader>
      <Tabs defaultValue="basic">
        <TabsList className="detail-tabs">
          <TabsTrigger value="basic">基本信息</TabsTrigger>
          <TabsTrigger value="spec">核心参数</TabsTrigger>
          <TabsTrigger value="org">组织与联系人</TabsTrigger>
        </TabsList>
        <TabsContent value="basic">
          <div className="detail-panel">
            <DetailRow label="注册代码" value={item.regNo} mono />
            <DetailRow label="使用登记证" value={item.useCertNo} mono />
            <DetailRow label="安装年月" value={normalizeEmpty(item.installYearMonth)} />
            <DetailRow label="下次检验" value={normalizeEmpty(item.verifyDateNext)} />
            <DetailRow
              label="限速器确认日期(125%)"
              value={normalizeEmpty(item.confineConfirmDate)}
            />
            <DetailRow label="维保单位" value={item.maintenanceCompany} />
            <DetailRow
              label="维保员 / 电话"
              value={`${textOr(item.maintenanceWorker)} · ${textOr(item.maintenancePhone)}`}
            />
          </div>
        </TabsContent>
        <TabsContent value="spec">
          <div className="detail-panel">
            <DetailRow label="额定载重" value={withUnit(item.loadValueKg, " kg")} />
            <DetailRow label="额定速度" value={withUnit(item.ratedSpeedMps, " m/s")} />
            <DetailRow label="层/站" value={withUnit(item.floorNum, " 层")} />
            <DetailRow label="提升高度" value={withUnit(item.dragHeightM, " m")} />
            <DetailRow label="规格载荷(原始JSON键)" value={specKeys(item.specPayload)} mono />
            <DetailRow
              label="维保周期"
              value={`${textOr(maintain.maintainBeginDate)} ~ ${textOr(maintain.maintainEndDate)}`}
            />
          </div>
        </TabsContent>
        <TabsContent value="org">
          <div className="detail-panel">
            {organizations.length === 0 && (
              <p className="cell-secondary detail-note">暂无组织关系数据。</p>
            )}
            {organizations.map((org) => (
              <DetailRow
                key={org.accountId}
                label={org.accountRole}
                value={org.isCurrent ? `${org.accountName}（在用）` : org.accountName}
              />
            ))}
            {contacts.map((contact) => (
              <DetailRow
                key={contact.contactId}
                label={(contact.roleTags ?? []).join("/")}
                value={`${textOr(contact.displayName)} · ${contact.mobile}`}
              />
            ))}
          </div>
        </TabsContent>
      </Tabs>
    </>
  );
}
